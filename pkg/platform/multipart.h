// A multipart/form-data body built in memory, with a fresh random boundary per writer.
//
// Parts are written in call order: "--boundary" CRLF, the part's headers (Content-Disposition, then
// Content-Type for files), a blank line, the content; parts are separated by CRLF and the body ends with
// CRLF "--boundary--" CRLF. Names and file names have '\' and '"' escaped inside their quotes. Not
// thread-safe; one writer per body.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class MultipartWriter {
 public:
  MultipartWriter();  // picks a random 60-hex-digit boundary

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" followed by the boundary.
  std::string FormDataContentType() const;

  // A field part: Content-Disposition `form-data; name="<name>"`.
  void WriteField(std::string_view name, std::string_view value);
  // A file part: Content-Disposition `form-data; name="<field>"; filename="<file>"` and Content-Type
  // application/octet-stream.
  void WriteFile(std::string_view fieldName, std::string_view fileName, std::string_view content);
  // Writes the closing boundary and returns the body. The writer is spent afterwards.
  std::string Close();

 private:
  void beginPart();

  std::string boundary_;
  std::string body_;
  bool anyPart_ = false;
};

}  // namespace platform
