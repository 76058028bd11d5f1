/*
 * Collects what a command prints in two growing memory buffers that stand behind ordinary FILE
 * pointers. A test hands console() to the code under test and then reads each stream's text(); the
 * console only borrows the pointers, so this object must outlive its use.
 */
#pragma once
// A Console whose two streams write into memory, for tests of command output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::testing {

class CapturedStream {
 public:
  CapturedStream() : file_(::open_memstream(&buffer_, &size_)) {}
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  // The open stream keeps the addresses of buffer_ and size_, so a copy would share them and close
  // the file twice.
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }
  [[nodiscard]] std::string text() {
    // open_memstream brings the buffer and size up to date only on a flush or close.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  // Declared last so that the initialisers of buffer_ and size_ run before open_memstream receives
  // their addresses.
  std::FILE* file_;
};

struct CapturedConsole {
  CapturedStream out;
  CapturedStream err;
  [[nodiscard]] commands::Console console() const { return {out.file(), err.file()}; }
};

}  // namespace sonvex_cli::testing
