// Small helpers shared by the tests.
#pragma once

#include <cstdlib>
#include <string>

namespace tellaro::testing {

// A fresh temporary folder, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets an environment variable for the object's lifetime, restoring the old value afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::string old_;
    bool had_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// UTF-8 bytes of a u8 literal, as a plain string.
inline std::string u8s(const char8_t* s) {
    return reinterpret_cast<const char*>(s);
}
// Runs a shell command and returns its standard output (tests only: oracles like openssl).
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace tellaro::testing
