// The file version an executable carries. Each program puts one stamp into its binary with
// TELLARO_VERSION_STAMP; fileVersionDigits finds it by scanning the file, as the version
// resource of an executable would be read.
#pragma once

#define TELLARO_STAMP_STR2(x) #x
#define TELLARO_STAMP_STR(x) TELLARO_STAMP_STR2(x)

// Place once, at namespace scope, in the program's main file.
#define TELLARO_VERSION_STAMP(major, minor, build, revision)                                   \
    extern "C" __attribute__((used, visibility("default"))) const char tellaroVersionStamp[] = \
        "@@TELLARO-FILE-VERSION@@" TELLARO_STAMP_STR(major) "." TELLARO_STAMP_STR(             \
            minor) "." TELLARO_STAMP_STR(build) "." TELLARO_STAMP_STR(revision) "@@";
