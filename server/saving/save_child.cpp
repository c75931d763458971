/*
 * Runs a save in a forked child and collects its outcome. The constructor creates the temporary
 * file and a pipe, and Fork starts the child. The child writes the file from its copy of memory
 * and sends back one Report. Wait reads that report and reaps the child; only on success does it
 * close the temporary file and rename it into place. The destructor kills a child that was never
 * waited for and removes the temporary file unless Wait installed it.
 */
#include "server/saving/save_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.hpp"

namespace Kalvern::Tolmane {
namespace {

// What the child tells the server, in one write (less than PIPE_BUF, so
// never split).
struct Report {
  std::uint8_t Saved = 0;
  std::uint64_t Bytes = 0;
  // strncpy copies at most 1023 bytes into the zeroed array, so its last byte always ends the
  // text.
  char Fault[1024] = {};
};
// A pipe write of at most PIPE_BUF bytes is neither split nor interleaved, so Wait sees the whole
// report or none of it.
static_assert(sizeof(Report) <= PIPE_BUF);

// Closes every descriptor from 3 up but `keep_one` and `keep_two`.
void Close_All_But(int keep_one, int keep_two) {
  // Example: keeping 5 and 9 closes 3 to 4, 6 to 8 and 10 upward; either of the first two calls is
  // skipped when its range is empty.
  const unsigned low = static_cast<unsigned>(std::min(keep_one, keep_two));
  const unsigned high = static_cast<unsigned>(std::max(keep_one, keep_two));
  // close_range(2) is a system call: nothing here allocates or locks. An
  // older kernel without it leaves them open, which delays only the
  // closing of connections the server ends meanwhile.
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
}

[[noreturn]] void Run_Child(const World_File& file, const Database::Wopr_Manager& woprs,
                            const Database::Share_Table& shares, std::uint64_t save_number,
                            int temporary, std::span<std::uint8_t> buffer, int report_out,
                            pid_t server) {
  // An orphan would go on writing a file nobody renames.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The server's pid is taken before the fork: if the server died before prctl took effect, the
  // child has another parent and leaves at once.
  if (::getppid() != server) ::_exit(1);
  Close_All_But(temporary, report_out);
  Report report;
  try {
    report.Bytes = file.Write_Temporary(woprs, save_number, temporary, buffer, shares);
    report.Saved = 1;
  } catch (const std::exception& failure) {
    std::strncpy(report.Fault, failure.what(), sizeof report.Fault - 1);
  } catch (...) {
    std::strncpy(report.Fault, "the saving process failed", sizeof report.Fault - 1);
  }
  // The exit status is 0 only when the save succeeded and the whole report went through.
  const bool told = ::write(report_out, &report, sizeof report) == sizeof report;
  ::_exit(report.Saved == 1 && told ? 0 : 1);
}

std::string Reason() {
  return std::strerror(errno);
}

}  // namespace

Save_Child::Save_Child(const World_File& file)
    : file_(file),
      temporary_(Create_Fresh(file.Temporary_Path())),
      buffer_(World_File::Write_Buffer_Size) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw File_Error(file_.Path() + ": cannot start the save: pipe: " + Reason());
  }
  report_in_ = Descriptor(ends[0]);
  report_out_ = Descriptor(ends[1]);
}

// Reaping after SIGKILL leaves no zombie; waitpid is retried only when a signal interrupts it.
Save_Child::~Save_Child() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!installed_) ::unlink(file_.Temporary_Path().c_str());
}

void Save_Child::Fork(const Database::Wopr_Manager& woprs, std::uint64_t save_number,
                      const Database::Share_Table& shares) {
  const pid_t server = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    throw File_Error(file_.Path() + ": cannot start the saving process: fork: " + Reason());
  }
  if (child == 0) {
    Run_Child(file_, woprs, shares, save_number, temporary_.Get(), buffer_, report_out_.Get(),
              server);
  }
  child_ = child;
}

std::size_t Save_Child::Wait() {
  // The child holds the only writing end left: the read ends when it does.
  report_out_.Close();
  Report report;
  std::size_t got = 0;
  auto* const into = reinterpret_cast<char*>(&report);
  // Short reads are resumed; a read of 0 means the child exited, closing the last writing end,
  // before sending a whole report.
  while (got < sizeof report) {
    const ssize_t read = ::read(report_in_.Get(), into + got, sizeof report - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Cleared so that the destructor neither kills nor waits for a child that has already been
  // reaped.
  child_ = -1;
  if (got == sizeof report && report.Saved == 0) {
    // The text came from another process, so its last byte is forced to end it.
    report.Fault[sizeof report.Fault - 1] = '\0';
    throw File_Error(report.Fault);
  }
  if (got != sizeof report) {
    const std::string how = waited > 0 && WIFSIGNALED(status)
                                ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                : "ended without a word";
    throw File_Error(file_.Temporary_Path() + ": the saving process " + how);
  }
  // Only after the child reported success is the temporary file closed and renamed; every throw
  // above leaves installed_ false, so the destructor removes the file.
  if (!temporary_.Close()) {
    throw File_Error(file_.Temporary_Path() + ": cannot close: " + Reason());
  }
  file_.Install_Temporary();
  installed_ = true;
  return static_cast<std::size_t>(report.Bytes);
}

}  // namespace Kalvern::Tolmane
