// The softphone's entry point.
#include "app/Startup.h"
#include "platform/VersionStamp.h"

TELLARO_VERSION_STAMP(0, 0, 0, 215)

int main(int argc, char** argv) {
    return tellaro::tellaroMain(argc, argv);
}
