/*
 * Starts the program suspended, puts it in a job and lets it run, then gathers its standard output
 * through a pipe. The loop polls the pipe and ends when the output does or when a limit is passed.
 * After the end of the output the program gets what is left of the time limit to exit. On a
 * failure the job is terminated and the process waited for before the error is returned.
 */
#include <algorithm>

#include "aws/child_process.h"
#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"

namespace om::aws {

namespace {

// Owns one handle, with null for none, and closes it once; copying is off so that there is never a
// second owner.
class Handle {
 public:
  // CreateFileW reports failure as INVALID_HANDLE_VALUE and other calls as null; both become null,
  // so one test is enough.
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  // For calls that write a handle through a pointer. Use it only on an empty Handle, as a handle
  // already held would be overwritten without being closed.
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

// Must directly follow the failed call, since another Windows call may replace the last error.
Error LastError(const std::string& what) {
  return Error::New(what + ": " + LowerInitial(win32::ErrorText(::GetLastError())));
}

// The first word of a Windows command line, for errors (the rest may hold secrets).
std::string Program(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  // A quoted program may contain blanks: the line "C:\a b\x.exe" -v, quoted as shown, gives C:\a
  // b\x.exe. Without a closing quote the rest of the line is taken.
  if (line[start] == '"') {
    size_t close = line.find('"', start + 1);
    return line.substr(start + 1,
                       close == std::string::npos ? std::string::npos : close - start - 1);
  }
  // With no blank after the word, find_first_of gives npos, and the huge count makes substr run to
  // the end.
  return line.substr(start, line.find_first_of(" \t", start) - start);
}

}  // namespace

Result<ChildRun> RunCapturingOutput(const std::string& command_line, const ChildLimits& limits) {
  const std::string program = Program(command_line);
  if (program.empty()) return {{}, Error::New("empty command line")};

  // Makes both pipe ends inheritable. The read end is then taken out of inheritance, as only the
  // write end is meant for the program.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!::CreatePipe(read_end.out(), write_end.out(), &inherit, 0))
    return {{}, LastError("CreatePipe")};
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  // Standard error is the agent's own when it has one that can be handed on.
  Handle err;
  HANDLE own_err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (own_err && own_err != INVALID_HANDLE_VALUE) {
    ::DuplicateHandle(::GetCurrentProcess(), own_err, ::GetCurrentProcess(), err.out(), 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
  }

  // A job holds the program and whatever it starts, so that a time-out stops them all.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) return {{}, LastError("CreateJobObject")};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // Closing the last handle of the job kills whatever is still in it, so processes the program
  // left behind do not outlive this function.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.get();
  si.hStdOutput = write_end.get();
  si.hStdError = err.get() ? err.get() : null_in.get();
  PROCESS_INFORMATION pi{};
  std::wstring line = win32::Widen(command_line);  // CreateProcessW may write into it
  // Handles are inherited, which the standard handles in si need. CREATE_SUSPENDED keeps the
  // program from running before it is in the job, so what it starts belongs to the job too.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si, &pi)) {
    return {{},
            fmt::Errorf("cannot start %q: %s", program,
                        LowerInitial(win32::ErrorText(::GetLastError())))};
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  // The program has its own copies by now. Were this write end kept open, the pipe would never
  // report that its writers are gone.
  write_end.Close();
  null_in.Close();
  err.Close();

  // Anonymous pipes have no waiting with a time limit: look at the pipe, read what is there,
  // otherwise sleep a little.
  ChildRun run;
  Error failure;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  char buf[4096];
  while (true) {
    DWORD available = 0;
    // The call fails once all write ends are closed and the pipe is empty, which is the normal end
    // of the output.
    if (!::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr)) break;
    if (available > 0) {
      DWORD n = 0;
      // Bytes are known to be waiting, so this read does not block.
      if (!::ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
      if (run.output.size() + n > limits.max_output) {
        failure =
            fmt::Errorf("%q wrote more than %d bytes and was stopped", program, limits.max_output);
        break;
      }
      run.output.append(buf, n);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure =
          fmt::Errorf("%q did not finish within %v and was stopped", program, limits.time_limit);
      break;
    }
    ::Sleep(10);
  }
  if (failure) {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return {{}, failure};
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A program can close its output before it exits, hence this second wait. The clamp to zero
  // matters: a negative count cast to DWORD would become a very long or endless wait.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(
                                               left.count(), 0))) != WAIT_OBJECT_0) {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return {{},
            fmt::Errorf("%q did not finish within %v and was stopped", program, limits.time_limit)};
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Windows has no ending by signal, so a run that gets here counts as exited, with the process's
  // exit code as its status.
  run.exited = true;
  run.status = static_cast<int>(code);
  return {std::move(run), {}};
}

}  // namespace om::aws
