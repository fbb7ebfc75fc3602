/*
 * Opens libre at run time and fills a table of function pointers through which the program calls
 * it. reLibrary() runs load() once per process and keeps the outcome, good or bad. re() is for
 * code that cannot go on without the library: it returns the table, or prints the reason and ends
 * the process.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loader/LateLibrary.h"
#include "sipcore/Re.h"

namespace tellaro::sipcore {
namespace {

// The name the Debian package libre0 installs (the build the program was compiled against).
constexpr const char* kSoname = "libre.so.0";

using Loaded = loader::Loaded<ReFunctions>;

Loaded load() {
    Loaded l;
    void* library = loader::openLocal(kSoname, l.why);
    if (library == nullptr) return l;
    ReFunctions& f = l.functions;
    std::string missing;
    loader::bind(library, "libre_init", f.libre_init, missing);
    loader::bind(library, "dbg_init", f.dbg_init, missing);
    loader::bind(library, "re_thread_init", f.re_thread_init, missing);
    loader::bind(library, "re_thread_close", f.re_thread_close, missing);
    loader::bind(library, "re_main", f.re_main, missing);
    loader::bind(library, "re_cancel", f.re_cancel, missing);
    loader::bind(library, "fd_setsize", f.fd_setsize, missing);
    loader::bind(library, "fd_listen", f.fd_listen, missing);
    loader::bind(library, "fd_close", f.fd_close, missing);
    loader::bind(library, "mqueue_alloc", f.mqueue_alloc, missing);
    loader::bind(library, "mqueue_push", f.mqueue_push, missing);
    loader::bind(library, "mem_deref", f.mem_deref, missing);
    loader::bind(library, "tmr_init", f.tmr_init, missing);
    loader::bind(library, "tmr_start", f.tmr_start, missing);
    loader::bind(library, "tmr_cancel", f.tmr_cancel, missing);
    loader::bind(library, "mbuf_alloc", f.mbuf_alloc, missing);
    loader::bind(library, "mbuf_write_mem", f.mbuf_write_mem, missing);
    loader::bind(library, "pl_isset", f.pl_isset, missing);
    loader::bind(library, "sip_msg_decode", f.sip_msg_decode, missing);
    loader::bind(library, "md5", f.md5, missing);
    // One check is enough for the whole list, since every bind above is handed the same string.
    if (!missing.empty()) {
        // Not the libre this was built for; the handle stays open, as a library once loaded may
        // have started threads of its own.
        l.why = std::string(kSoname) + " lacks " + missing;
        return l;
    }
    // Set last, after every name is bound, so a table with gaps is not marked usable.
    l.ok = true;
    return l;
}

}  // namespace

// The function-local static makes the first call do the loading, and C++ has concurrent first
// calls wait for it. A failure is kept as well, so later calls do not try again.
const ReFunctions* reLibrary(std::string* why) {
    static const Loaded loaded = load();
    return loaded.get(why);
}

const ReFunctions& re() {
    if (const ReFunctions* functions = reLibrary()) return *functions;
    std::string why;
    // Asks again only for the reason; the kept result means that nothing is loaded twice.
    reLibrary(&why);
    std::fprintf(stderr, "tellaro: the SIP library cannot be loaded: %s\n", why.c_str());
    std::abort();
}

}  // namespace tellaro::sipcore
