// The sound cues are compiled into this library as Qt resources ":/wave/<id>" (see CMakeLists.txt).
namespace tellaro {
// Keeps the library from being empty; the resources themselves come as an object library.
int soundResourceCount() {
    return 14;
}
}  // namespace tellaro
