// What a user would write with libcurl directly: one easy handle, reused
// for every request, with a write callback.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

namespace vercano::bench {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

inline EasyHandle NewEasy(long bufferSize = 0) {
  EasyHandle easy(curl_easy_init());
  if (easy) {
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    if (bufferSize > 0) curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, bufferSize);
  }
  return easy;
}

inline std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline std::size_t CountBytes(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

inline std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// GET of url on easy, the body handed to callback with target.
inline bool EasyGet(CURL* easy, const std::string& url, curl_write_callback callback,
                    void* target) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, target);
  return curl_easy_perform(easy) == CURLE_OK;
}

inline bool EasyGetString(CURL* easy, const std::string& url, std::string& body) {
  body.clear();
  return EasyGet(easy, url, &AppendToString, &body);
}

// The body into a file, rewritten whole.
inline bool EasyGetFile(CURL* easy, const std::string& url, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = EasyGet(easy, url, &WriteToFile, file);
  return std::fclose(file) == 0 && ok;
}

}  // namespace vercano::bench
