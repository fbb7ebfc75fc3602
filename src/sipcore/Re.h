// libre's headers, as the rest of this folder includes them: they predate C++20 (volatile
// parameters), so the compiler takes them as the system headers they are.
//
// libre itself is loaded when a loop first starts (initLibrary), not with the program: it brings
// OpenSSL, whose loading and relocation cost about two milliseconds before main(), on the way to
// the first window; the client starts its SIP engine after that window has painted. Its own
// scope; never unloaded. The folder calls libre only through re(), so a call the list below
// lacks fails to link instead of loading libre with the program.
#pragma once
#pragma GCC system_header

// re.h expects these before it.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <re.h>

// dbg_init's declaration; the folder prints nothing through libre's debug macros.
#ifndef DEBUG_MODULE
#define DEBUG_MODULE "tellaro"
#endif
#ifndef DEBUG_LEVEL
#define DEBUG_LEVEL 3
#endif
#include <re_dbg.h>

#include <string>

namespace tellaro::sipcore {

// The libre functions this folder uses, typed as libre declares them.
struct ReFunctions {
    decltype(&::libre_init) libre_init = nullptr;
    decltype(&::dbg_init) dbg_init = nullptr;
    decltype(&::re_thread_init) re_thread_init = nullptr;
    decltype(&::re_thread_close) re_thread_close = nullptr;
    decltype(&::re_main) re_main = nullptr;
    decltype(&::re_cancel) re_cancel = nullptr;
    decltype(&::fd_setsize) fd_setsize = nullptr;
    decltype(&::fd_listen) fd_listen = nullptr;
    decltype(&::fd_close) fd_close = nullptr;
    decltype(&::mqueue_alloc) mqueue_alloc = nullptr;
    decltype(&::mqueue_push) mqueue_push = nullptr;
    decltype(&::mem_deref) mem_deref = nullptr;
    decltype(&::tmr_init) tmr_init = nullptr;
    decltype(&::tmr_start) tmr_start = nullptr;
    decltype(&::tmr_cancel) tmr_cancel = nullptr;
    decltype(&::mbuf_alloc) mbuf_alloc = nullptr;
    decltype(&::mbuf_write_mem) mbuf_write_mem = nullptr;
    decltype(&::pl_isset) pl_isset = nullptr;
    decltype(&::sip_msg_decode) sip_msg_decode = nullptr;
    decltype(&::md5) md5 = nullptr;
};

// The library, loaded on the first call (from any thread; the others wait for it); null when it
// cannot be loaded, with the loader's reason in *why. Every call gives the same answer.
const ReFunctions* reLibrary(std::string* why = nullptr);

// The loaded library, for the code that runs once the engine is prepared (the loop thread and
// what it calls). A process that cannot load it cannot speak SIP at all: it ends with the reason
// on standard error instead of failing later in a way nobody can read.
const ReFunctions& re();

}  // namespace tellaro::sipcore
