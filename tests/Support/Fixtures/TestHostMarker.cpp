// Linked into every test executable: its presence tells the application that a test host runs it,
// as a test framework's class being loadable does on the desktop platform.
extern "C" {
extern const bool velnor_test_host_marker;
const bool velnor_test_host_marker = true;
}
