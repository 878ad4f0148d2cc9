// Process control on Windows.
//
// What the Linux implementation builds from zombies, pidfds and process
// groups, Windows has as such:
//  - an open process handle keeps the process object: its pid is not given
//    to another process, and its exit code and times stay readable, while
//    the handle is open. A Process holds one.
//  - the creation and exit times come from GetProcessTimes; the exit code
//    reads 259 (STILL_ACTIVE) while the process runs; TerminateProcess ends
//    it with the code given, 1 here.
//  - the daemon's kill-on-close job object (KillChildrenOnClose) ends every
//    process in it when the daemon's process ends, however it ends; its
//    children join it, and so do theirs.
//  - a process group of Unix, as a unit that can be ended whole, is a job
//    object of the child's own, nested in the daemon's: what the child
//    starts joins it, and Terminate ends the job with the child.
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cwctype>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/common/process_parts.h"
#include "platform/os_error.h"
#include "platform/windows/shell_start.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using windows::Narrow;
using windows::Widen;

// Owns one handle and closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  void Reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

tolvane::Error LastError(std::string_view context) {
  return OsError(context, static_cast<int>(GetLastError()));
}

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
int64_t UnixMillis(const FILETIME& time) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const int64_t since_1970 = ticks - 116444736000000000LL;
  int64_t millis = since_1970 / 10000;
  if (since_1970 % 10000 < 0) --millis;
  return millis;
}

struct Times {
  int64_t creation;
  int64_t exit;
};

tolvane::Result<Times> ProcessTimes(HANDLE process, int pid) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    return tolvane::Fail(LastError("times of process " + std::to_string(pid)));
  }
  return Times{UnixMillis(creation), UnixMillis(exit)};
}

bool HasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// "C:\x", "C:/x" or a network path "\\server\share".
bool IsAbsolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      IsPathSeparator(path[2])) {
    return true;
  }
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

std::string AsciiLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extensions that make a file a program, lower case.
std::vector<std::string> ProgramExtensions() {
  std::string list = ".com;.exe;.bat;.cmd";
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(L"PATHEXT", buffer, 1024);
  if (n > 0 && n < 1024) list = Narrow(std::wstring_view(buffer, n));
  std::vector<std::string> extensions;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    std::string extension = AsciiLower(list.substr(start, end == std::string::npos ? end : end - start));
    if (extension.size() > 1 && extension.front() == '.') extensions.push_back(extension);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return extensions;
}

bool IsFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program file of `name` in `folder`: the name as it stands when it
// ends in a program extension, else the name with the first extension that
// gives a file.
std::optional<std::string> ProgramIn(const std::string& folder, const std::string& name) {
  const std::string base = IsPathSeparator(folder.back()) ? folder + name : folder + "\\" + name;
  const std::vector<std::string> extensions = ProgramExtensions();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos &&
      std::ranges::find(extensions, AsciiLower(name.substr(dot))) != extensions.end()) {
    if (IsFile(base)) return base;
    return std::nullopt;
  }
  for (const std::string& extension : extensions) {
    if (IsFile(base + extension)) return base + extension;
  }
  return std::nullopt;
}

tolvane::Result<std::string> ResolveProgram(const std::string& program) {
  if (program.find_first_of("/\\:") == std::string::npos) return LookPath(program);
  const std::wstring wide = Widen(program);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  DWORD written = size == 0 ? 0 : GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) return tolvane::Fail(LastError("fork/exec " + program));
  full.resize(written);
  return Narrow(full);
}

// The daemon's environment without its own settings, as a block for
// CreateProcessW. Names are compared without regard to case, as Windows
// does.
std::wstring ChildEnvironment() {
  const std::wstring prefix = Widen(kDaemonSettingsPrefix);
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    bool daemons = text.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), text.begin(), [](wchar_t a, wchar_t b) {
                     return std::towupper(a) == std::towupper(b);
                   });
    if (daemons) continue;
    block.append(text);
    block.push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

SECURITY_ATTRIBUTES Inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

tolvane::Result<Handle> OpenNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit = Inheritable();
  Handle null(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  if (!null.Valid()) return tolvane::Fail(LastError("open NUL"));
  return null;
}

// An inheritable copy of one of the daemon's standard streams; NUL when the
// daemon has none.
tolvane::Result<Handle> InheritStandard(DWORD which, DWORD access) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return OpenNull(access);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return OpenNull(access);
  }
  return Handle(copy);
}

struct PreparedTarget {
  Handle child_end;   // inheritable; invalid: follows standard output
  Handle parent_end;  // read end of a pipe
};

tolvane::Result<PreparedTarget> Prepare(const OutputTarget& target, DWORD which) {
  PreparedTarget prepared;
  SECURITY_ATTRIBUTES inherit = Inheritable();
  switch (target.kind) {
    case OutputTarget::Kind::kSameAsOutput:
      return prepared;
    case OutputTarget::Kind::kInherit: {
      auto copy = InheritStandard(which, GENERIC_WRITE);
      if (!copy) return tolvane::Fail(copy.error());
      prepared.child_end = std::move(*copy);
      return prepared;
    }
    case OutputTarget::Kind::kDiscard: {
      auto null = OpenNull(GENERIC_WRITE);
      if (!null) return tolvane::Fail(null.error());
      prepared.child_end = std::move(*null);
      return prepared;
    }
    case OutputTarget::Kind::kFile: {
      prepared.child_end = Handle(CreateFileW(Widen(target.path).c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
      if (!prepared.child_end.Valid()) return tolvane::Fail(LastError("open " + target.path));
      return prepared;
    }
    case OutputTarget::Kind::kPipe: {
      HANDLE read = nullptr;
      HANDLE write = nullptr;
      // Large enough for a tool's whole report in one go.
      if (!CreatePipe(&read, &write, &inherit, 1 << 16)) return tolvane::Fail(LastError("pipe"));
      prepared.parent_end.Reset(read);
      prepared.child_end.Reset(write);
      SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
      return prepared;
    }
  }
  return prepared;
}

struct Launched {
  int pid = 0;
  Handle process;
  // The child's own job, in place of a process group; invalid when it has
  // none.
  Handle job;
  Handle output;  // read ends of the pipes asked for
  Handle error;
};

// A job for a child's own processes. No kill-on-close: what the child
// started runs on unless the child is ended on purpose, as a process group
// does; the daemon's job still ends it with the daemon.
Handle NewGroupJob() { return Handle(CreateJobObjectW(nullptr, nullptr)); }

tolvane::Result<Launched> Launch(const StartOptions& options, bool group_job) {
  auto path = ResolveProgram(options.program);
  if (!path) return tolvane::Fail(path.error());
  const std::string failing = "fork/exec " + *path;

  if (options.output.kind == OutputTarget::Kind::kSameAsOutput) {
    return tolvane::Fail(tolvane::Error(failing + ": standard output cannot follow itself")
                             .WithCode(ERROR_INVALID_PARAMETER));
  }
  if (!options.working_folder.empty()) {
    DWORD attributes = GetFileAttributesW(Widen(options.working_folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return tolvane::Fail(LastError("chdir " + options.working_folder));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return tolvane::Fail(OsError("chdir " + options.working_folder, ERROR_DIRECTORY));
    }
  }

  // One start at a time: the inheritable ends made for one child exist
  // only while that child is created, so no other start can pass them on
  // (Wine's console host for a new console, for one, inherits every
  // inheritable handle, whatever the handle list says). Declared before
  // the ends, it is released after they are closed.
  static std::mutex launching;
  std::lock_guard lock(launching);

  // A child whose streams are all left to it writes into a console of its
  // own and inherits nothing at all. Otherwise exactly its three streams
  // are inherited, named in a handle list, and no other handle of the
  // daemon, whatever its inheritance flag.
  const bool own_streams = !options.inherit_input &&
                           options.output.kind == OutputTarget::Kind::kDiscard &&
                           (options.error.kind == OutputTarget::Kind::kDiscard ||
                            options.error.kind == OutputTarget::Kind::kSameAsOutput) &&
                           !options.breakaway;
  PreparedTarget output;
  PreparedTarget error;
  Handle input;
  if (!own_streams) {
    auto prepared_output = Prepare(options.output, STD_OUTPUT_HANDLE);
    if (!prepared_output) return tolvane::Fail(prepared_output.error());
    output = std::move(*prepared_output);
    auto prepared_error = Prepare(options.error, STD_ERROR_HANDLE);
    if (!prepared_error) return tolvane::Fail(prepared_error.error());
    error = std::move(*prepared_error);
    auto opened_input = options.inherit_input ? InheritStandard(STD_INPUT_HANDLE, GENERIC_READ)
                                              : OpenNull(GENERIC_READ);
    if (!opened_input) return tolvane::Fail(opened_input.error());
    input = std::move(*opened_input);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<HANDLE> inherited;
  std::vector<char> attribute_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  if (!own_streams) {
    HANDLE error_handle = error.child_end.Valid() ? error.child_end.Get() : output.child_end.Get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.Get();
    startup.StartupInfo.hStdOutput = output.child_end.Get();
    startup.StartupInfo.hStdError = error_handle;
    for (HANDLE handle : {input.Get(), output.child_end.Get(), error_handle}) {
      if (std::ranges::find(inherited, handle) == inherited.end()) inherited.push_back(handle);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return tolvane::Fail(LastError(failing));
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      tolvane::Error failed = LastError(failing);
      DeleteProcThreadAttributeList(attributes);
      return tolvane::Fail(failed);
    }
    startup.lpAttributeList = attributes;
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  Handle job;
  if (options.breakaway) {
    // Out of the daemon's job, without a console, in a group of its own: it
    // outlives the daemon and no Ctrl-C meant for the daemon reaches it.
    flags |= CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  } else {
    // A child whose streams are its own shows them in a console window of
    // its own, as a miner does; one whose output goes elsewhere (a tool
    // whose report is read) needs no window.
    flags |= own_streams ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW;
    if (options.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
    if (group_job && options.new_process_group) {
      job = NewGroupJob();
      // Held until it is in its job, so that nothing it starts escapes.
      if (job.Valid()) flags |= CREATE_SUSPENDED;
    }
  }

  std::vector<std::string> argv;
  argv.reserve(options.args.size() + 1);
  argv.push_back(options.arg0.empty() ? options.program : options.arg0);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::wstring command_line = Widen(WindowsCommandLine(argv));
  std::wstring application = Widen(*path);
  std::wstring environment = ChildEnvironment();
  std::wstring folder = Widen(options.working_folder);

  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                inherited.empty() ? FALSE : TRUE, flags, environment.data(),
                                folder.empty() ? nullptr : folder.c_str(),
                                &startup.StartupInfo, &info);
  DWORD created_error = GetLastError();
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  if (!created) {
    if (created_error == ERROR_DIRECTORY && !options.working_folder.empty()) {
      return tolvane::Fail(OsError("chdir " + options.working_folder, ERROR_DIRECTORY));
    }
    return tolvane::Fail(OsError(failing, static_cast<int>(created_error)));
  }
  Handle thread(info.hThread);
  Launched launched;
  launched.pid = static_cast<int>(info.dwProcessId);
  launched.process.Reset(info.hProcess);
  if (flags & CREATE_SUSPENDED) {
    // A system that cannot nest jobs leaves the child in the daemon's job
    // alone: it is then ended by itself, without what it started.
    if (AssignProcessToJobObject(job.Get(), info.hProcess)) launched.job = std::move(job);
    if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
      tolvane::Error failed = LastError(failing);
      TerminateProcess(info.hProcess, 1);
      return tolvane::Fail(failed);
    }
  }
  launched.output = std::move(output.parent_end);
  launched.error = std::move(error.parent_end);
  return launched;
}

// A CRT descriptor that owns the handle, as the shared header's pipes are.
UniqueFd DescriptorOf(Handle handle) {
  if (!handle.Valid()) return UniqueFd();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.Get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return UniqueFd();
  handle.Release();
  return UniqueFd(fd);
}

// Ends a child with everything in its job.
void EndTree(HANDLE process, HANDLE job) {
  if (job != nullptr) TerminateJobObject(job, 1);
  TerminateProcess(process, 1);
}

}  // namespace

tolvane::Result<std::string> LookPath(const std::string& name) {
  wchar_t buffer[32767];
  DWORD n = GetEnvironmentVariableW(L"PATH", buffer, 32767);
  return LookPath(name, n > 0 && n < 32767 ? Narrow(std::wstring_view(buffer, n)) : "");
}

tolvane::Result<std::string> LookPath(const std::string& name, const std::string& search_path) {
  return process_parts::LookPathIn(
      name, search_path, ';', "/\\:", IsAbsolute,
      [&name](const std::string& folder) { return ProgramIn(folder, name); },
      ERROR_FILE_NOT_FOUND);
}

tolvane::Result<StartedProcess> StartProcess(const StartOptions& options) {
  auto launched = Launch(options, false);
  if (!launched) return tolvane::Fail(launched.error());
  StartedProcess started;
  started.pid = launched->pid;
  started.output = DescriptorOf(std::move(launched->output));
  started.error = DescriptorOf(std::move(launched->error));
  return started;
}

tolvane::Result<std::string> RunForOutput(StartOptions options, const RunLimits& limits) {
  options.output = OutputTarget::Pipe();
  options.new_process_group = true;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  auto launched = Launch(options, true);
  if (!launched) return tolvane::Fail(launched.error());
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<int64_t>(left.count(), 0));
  };
  auto end_tree = [&] {
    EndTree(launched->process.Get(), launched->job.Get());
    WaitForSingleObject(launched->process.Get(), 5000);
  };

  // Read to the end of the output; a process the program started that
  // keeps the pipe open counts as the program still running. Anonymous
  // pipes cannot be waited on, so they are looked at in short intervals.
  std::string output;
  char buffer[16384];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(launched->output.Get(), nullptr, 0, nullptr, &available, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      tolvane::Error failed = LastError("read output of " + options.program);
      end_tree();
      return tolvane::Fail(failed);
    }
    if (available == 0) {
      if (remaining_ms() == 0) {
        end_tree();
        return tolvane::Fail(process_parts::NoEndAfter(options.program, limits.timeout));
      }
      Sleep(1);
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(launched->output.Get(), buffer,
                  std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer)), &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      tolvane::Error failed = LastError("read output of " + options.program);
      end_tree();
      return tolvane::Fail(failed);
    }
    output.append(buffer, n);
    if (output.size() > limits.max_output) {
      end_tree();
      return tolvane::Fail(process_parts::TooMuchOutput(options.program, limits.max_output));
    }
  }

  // The output is closed; the program usually ends at once.
  if (WaitForSingleObject(launched->process.Get(), remaining_ms()) != WAIT_OBJECT_0) {
    end_tree();
    return tolvane::Fail(process_parts::NoEndAfter(options.program, limits.timeout));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(launched->process.Get(), &code)) {
    return tolvane::Fail(LastError("exit code of " + options.program));
  }
  if (code != 0) {
    return tolvane::Fail(
        tolvane::Error("exit status " + std::to_string(code)).WithCode(static_cast<int64_t>(code)));
  }
  return output;
}

tolvane::Status KillChildrenOnClose() {
  static std::mutex mutex;
  // Never closed: the system closes it when the daemon's process ends, and
  // that ends every process in the job.
  static HANDLE job = nullptr;
  std::lock_guard lock(mutex);
  if (job != nullptr) return {};
  Handle created(CreateJobObjectW(nullptr, nullptr));
  if (!created.Valid()) return tolvane::Fail(LastError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Breakaway stays allowed for the installer, which must outlive the
  // daemon (StartDetached).
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(created.Get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return tolvane::Fail(LastError("SetInformationJobObject"));
  }
  if (!AssignProcessToJobObject(created.Get(), GetCurrentProcess())) {
    return tolvane::Fail(LastError("AssignProcessToJobObject"));
  }
  job = created.Release();
  return {};
}

struct Process::State {
  int pid = 0;
  Handle process;
  Handle job;
  int64_t creation = 0;
  // Started by the daemon and bound to its life.
  bool bound = false;
};

namespace {

using State = Process::State;

tolvane::Error EmptyHandle() { return tolvane::Error("no process").WithCode(ERROR_INVALID_HANDLE); }

// The daemon's own children, until their owner has gone and they have
// ended: OpenProcess finds them here, and KillChildren ends them.
class Registry {
 public:
  static Registry& Instance() {
    // Never destroyed: handles may outlive static destructors.
    static Registry* registry = new Registry();
    return *registry;
  }

  void Add(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex_);
    children_[state->pid] = state;
  }

  std::shared_ptr<State> Find(int pid) {
    std::lock_guard lock(mutex_);
    auto it = children_.find(pid);
    return it == children_.end() ? nullptr : it->second;
  }

  // The owning handle has gone: the child is collected once it has ended,
  // and what it started and left behind is ended then.
  void Release(const std::shared_ptr<State>& state) {
    if (HasEnded(state->process.Get())) {
      Collect(state);
      return;
    }
    std::thread([this, state] {
      WaitForSingleObject(state->process.Get(), INFINITE);
      Collect(state);
    }).detach();
  }

  void KillBound() {
    std::lock_guard lock(mutex_);
    for (const auto& [pid, state] : children_) {
      if (state->bound) EndTree(state->process.Get(), state->job.Get());
    }
  }

 private:
  void Collect(const std::shared_ptr<State>& state) {
    if (state->job.Valid()) TerminateJobObject(state->job.Get(), 1);
    std::lock_guard lock(mutex_);
    auto it = children_.find(state->pid);
    if (it != children_.end() && it->second == state) children_.erase(it);
  }

  std::mutex mutex_;
  std::unordered_map<int, std::shared_ptr<State>> children_;
};

}  // namespace

void process_parts::ReleaseOwned(const std::shared_ptr<Process::State>& state) {
  Registry::Instance().Release(state);
}

int Process::Pid() const { return state_ ? state_->pid : 0; }

tolvane::Result<int64_t> Process::CreationTime() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  return state_->creation;
}

tolvane::Result<uint32_t> Process::ExitCode() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.Get(), &code)) {
    return tolvane::Fail(LastError("exit code of process " + std::to_string(state_->pid)));
  }
  return static_cast<uint32_t>(code);
}

tolvane::Result<int64_t> Process::ExitTime() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  auto times = ProcessTimes(state_->process.Get(), state_->pid);
  if (!times) return tolvane::Fail(times.error());
  DWORD code = 0;
  if (GetExitCodeProcess(state_->process.Get(), &code) && code == STILL_ACTIVE &&
      !HasEnded(state_->process.Get())) {
    return tolvane::Fail(tolvane::Error("process " + std::to_string(state_->pid) +
                                        " is still running")
                             .WithCode(ERROR_INVALID_STATE));
  }
  return times->exit;
}

tolvane::Status Process::Terminate() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  if (state_->job.Valid()) TerminateJobObject(state_->job.Get(), 1);
  if (!TerminateProcess(state_->process.Get(), 1)) {
    tolvane::Error failed = LastError("kill process " + std::to_string(state_->pid));
    // One that has already ended keeps the code it ended with.
    if (HasEnded(state_->process.Get())) return {};
    return tolvane::Fail(failed);
  }
  return {};
}

tolvane::Result<Process> StartOwnedProcess(const StartOptions& options) {
  if (options.output.kind == OutputTarget::Kind::kPipe ||
      options.error.kind == OutputTarget::Kind::kPipe) {
    return tolvane::Fail(
        tolvane::Error("fork/exec " + options.program + ": a handle takes no pipes")
            .WithCode(ERROR_INVALID_PARAMETER));
  }
  auto launched = Launch(options, !options.breakaway);
  if (!launched) return tolvane::Fail(launched.error());
  auto times = ProcessTimes(launched->process.Get(), launched->pid);
  if (!times) {
    EndTree(launched->process.Get(), launched->job.Get());
    return tolvane::Fail(times.error());
  }
  auto state = std::make_shared<State>();
  state->pid = launched->pid;
  state->process = std::move(launched->process);
  state->job = std::move(launched->job);
  state->creation = times->creation;
  state->bound = !options.breakaway;
  Registry::Instance().Add(state);
  return Process(std::move(state), true);
}

tolvane::Result<Process> OpenProcess(int pid) {
  const std::string context = "open process " + std::to_string(pid);
  if (pid <= 0) return tolvane::Fail(OsError(context, ERROR_INVALID_PARAMETER));
  if (auto child = Registry::Instance().Find(pid)) return Process(std::move(child), false);

  // The fullest rights first; a process of another user may allow only
  // the query.
  Handle process;
  constexpr DWORD kQuery = PROCESS_QUERY_LIMITED_INFORMATION;
  for (DWORD access : std::initializer_list<DWORD>{kQuery | SYNCHRONIZE | PROCESS_TERMINATE,
                                                   kQuery | SYNCHRONIZE, kQuery}) {
    process.Reset(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
    if (process.Valid() || GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  if (!process.Valid()) return tolvane::Fail(LastError(context));
  auto times = ProcessTimes(process.Get(), pid);
  if (!times) return tolvane::Fail(OsError(context, times.error().Code().value_or(0)));
  auto state = std::make_shared<State>();
  state->pid = pid;
  state->process = std::move(process);
  state->creation = times->creation;
  return Process(std::move(state), false);
}

void KillChildren() { Registry::Instance().KillBound(); }

// The kill-on-close job ended every process of the tree with the daemon,
// its miners' children included: no group outlives it.
std::vector<int> EndGroupLeftovers(int, int64_t) { return {}; }

// An installer that asks for administrator rights cannot be started by
// CreateProcessW (ERROR_ELEVATION_REQUIRED, and nothing starts): it goes
// through the shell's consent prompt instead. One that does not is started
// as before, breaking away from the daemon's job, which the shell's start
// could not do for it.
tolvane::Result<int> StartDetached(const std::string& program,
                                   const std::vector<std::string>& argv) {
  // ERROR_ELEVATION_REQUIRED, which the tool chain's headers lack.
  constexpr int64_t kElevationRequired = 740;
  auto started = process_parts::StartBreakingAway(program, argv);
  if (started || started.error().Code() != kElevationRequired) return started;
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  return windows::StartThroughShell(program, args);
}

}  // namespace platform
