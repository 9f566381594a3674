// Writing the generated files so that an unchanged result touches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace embed {

// Where a generated text goes, a piece at a time.
class TextOut {
 public:
  virtual ~TextOut() = default;

  // Adds `text` after what was written before. On failure the text is of no
  // more use: Finish must not be called, and nothing is kept.
  virtual base::Status Write(std::string_view text) = 0;

  // The text is complete: makes it what it was meant to be (the file, ...).
  // Called at most once, after every Write succeeded. An object destroyed
  // without a successful Finish leaves nothing of the text behind.
  virtual base::Status Finish() = 0;
};

// A text kept in memory: Finish moves what was written into `into`, which
// must outlive the object. Never fails.
class StringOut : public TextOut {
 public:
  explicit StringOut(std::string& into) : into_(into) {}
  base::Status Write(std::string_view text) override {
    text_ += text;
    return std::nullopt;
  }
  base::Status Finish() override {
    into_ = std::move(text_);
    return std::nullopt;
  }

 private:
  std::string& into_;
  std::string text_;
};

// The file at a path made to hold a text written in pieces, never holding
// more than a bounded buffer of it. The text goes to a fresh temporary file
// "<path>.tmpXXXXXX" in the same directory, mode 0666 less the
// file-creation mask. Finish compares it with the file at the path (the
// sizes first, then the contents, a buffer at a time): when they are equal
// the temporary file is removed and the path left alone (its modification
// time unchanged, so nothing that depends on it rebuilds); otherwise the
// temporary file is renamed over the path, so readers never see a partial
// file. Errors are base::SysError's "<op> <file>: <reason>", where op is
// "create temporary file" (file: the path), "chmod", "write" or "close"
// (the temporary file) or "rename" (the path); the path is then unchanged
// and no temporary file remains, nor does one when the object is destroyed
// before Finish.
class OutputFile : public TextOut {
 public:
  // Starts the text of the file at `path`. Fails with "create temporary
  // file" or "chmod"; nothing is left then.
  static base::Result<OutputFile> Create(std::string path);

  // Writes nothing: Write and Finish fail until a started file is moved in.
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile() override;

  base::Status Write(std::string_view text) override;
  base::Status Finish() override;

 private:
  // Writes out what the buffer holds.
  base::Status Flush();
  // Whether the file at path_ holds exactly the text written to fd_.
  bool SameAsOutput();
  // Closes fd_ (if open) and removes the temporary file.
  void Discard();

  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes of text written to fd_
  std::string buffer_;
};

// Makes the file at `path` hold exactly `content`, as OutputFile does for a
// text written at once; an unchanged file is seen before any temporary file
// is made. Same errors, same guarantees.
base::Status WriteIfChanged(const std::string& path, std::string_view content);

}  // namespace embed
