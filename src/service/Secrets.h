// The two built-in values that are settings: the key of the remembered-password cipher and the
// client registration's constant. Phone.cfg, section "security", keys "password_key" (16 hex
// digits) and "client_key" (15 characters); missing or malformed values keep the built-in ones.
#pragma once

namespace tellaro {

void loadServiceSecrets();

}  // namespace tellaro
