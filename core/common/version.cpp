/*
 * Reports the core library's version as a fixed string.
 */
namespace vexo {
const char* core_version() { return "0.1.0"; }
}
