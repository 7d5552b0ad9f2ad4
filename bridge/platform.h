// What the bridge and its remote client need of the operating system beyond
// port/: the machine's name, the stop signals, whether a file is private to
// its owner. One implementation per platform (platform_linux.cc,
// platform_win32.cc); nothing else of the bridge differs between them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qiv::bridge {

// The machine's name (the host name), "" when unknown.
std::string machineName();
// SIGINT and SIGTERM (Ctrl-C, Ctrl-Break on Windows) set the stop flag
// instead of ending the process; on Windows the console's close, logoff and
// shutdown too, and the process then ends when the program returns.
void catchStopSignals();
bool stopRequested();
// True when `path` is a regular file that only its owner may read (Linux:
// mode 0600 or less; Windows: an access list that grants its content to
// nobody but the owner, the system and the administrators); else false, and
// *why says what is wrong (never the file's content).
bool fileIsPrivate(const char* path, std::string* why);
#ifdef _WIN32
// Windows: what fileIsPrivate says of a file's security descriptor (a
// SECURITY_DESCRIPTOR*, with owner and access list) for the user `user` (a
// SID*); *why, what is wrong, follows the file's name.
bool securityIsPrivate(const void* descriptor, const void* user, std::string* why);
#endif
// True when `path` names a readable regular file.
bool fileExists(const char* path);
// A worker process of the bridge that reads frames on its standard input and
// answers on its standard output; it sees the end of its input when the
// bridge closes it or dies.
class WorkerProcess {
 public:
  WorkerProcess() = default;
  ~WorkerProcess();  // closes its input, waits a little, then kills it
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  bool start(const std::vector<std::string>& argv);
  bool write(const void* data, size_t n);
  // Reads exactly n bytes; false at the end of its output or on a failure.
  bool read(void* data, size_t n);
  // Closes its input (it ends), waits up to ms for it, then kills it.
  void finish(int ms);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs
  void* in_ = nullptr;
  void* out_ = nullptr;
#else
  int in_ = -1, out_ = -1;
#endif
};
// Ends a worker process at once.
void killProcess(int pid);
// For a worker: exactly n bytes of standard input / to standard output.
bool readInput(void* data, size_t n);
bool writeOutput(const void* data, size_t n);
// For a worker: Ctrl-C at the terminal goes to the bridge, which ends its
// workers itself.
void ignoreStopSignals();

}  // namespace qiv::bridge
