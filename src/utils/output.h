// The result writer: encodes one value as compact JSON and writes it on
// standard output.
#ifndef FSHELPER_UTILS_OUTPUT_H_
#define FSHELPER_UTILS_OUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"

namespace fshelper {

// Encoders for the JSON building blocks. A record type T makes itself
// printable by declaring `void AppendJson(std::string&, const T&)` next to
// it; JsonObject helps write its members in order.
void AppendJson(std::string& out, std::string_view s);
void AppendJson(std::string& out, uint64_t v);

template <typename T>
void AppendJson(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJson(out, list[i]);
  }
  out.push_back(']');
}

// An absent value is null.
template <typename T>
void AppendJson(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendJson(out, *v);
  } else {
    out += "null";
  }
}

class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  ~JsonObject() { out_.push_back('}'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // The key is one of the record's own fixed names and is written as it is.
  template <typename T>
  void member(std::string_view key, const T& value) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_ += "\":";
    AppendJson(out_, value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A record type may also declare `size_t JsonSizeHint(const T&)`, a close
// guess at the length of its JSON text. The whole text is built in memory
// before it is written, and with the guess the buffer is allocated once
// instead of being grown and copied, which for a long list also halves the
// peak memory.
template <typename T>
size_t JsonSizeHintOf(const T& v) {
  if constexpr (requires { JsonSizeHint(v); }) {
    return JsonSizeHint(v);
  } else {
    return 0;
  }
}

template <typename T>
size_t JsonSizeHint(const std::vector<T>& list) {
  size_t n = 2 + list.size();
  for (const T& v : list) n += JsonSizeHintOf(v);
  return n;
}

template <typename T>
size_t JsonSizeHint(const std::optional<T>& v) {
  return v ? JsonSizeHintOf(*v) : 4;
}

// A reference to any value that has an AppendJson.
class JsonValue {
 public:
  template <typename T>
  JsonValue(const T& v)  // NOLINT: converts implicitly by design.
      : ptr_(&v),
        append_([](std::string& out, const void* p) {
          AppendJson(out, *static_cast<const T*>(p));
        }),
        sizeHint_([](const void* p) {
          return JsonSizeHintOf(*static_cast<const T*>(p));
        }) {}

  void appendTo(std::string& out) const { append_(out, ptr_); }
  size_t sizeHint() const { return sizeHint_(ptr_); }

 private:
  const void* ptr_;
  void (*append_)(std::string&, const void*);
  size_t (*sizeHint_)(const void*);
};

// The whole JSON text of a value.
std::string EncodeJson(JsonValue data);

class Printer {
 public:
  virtual ~Printer() = default;
  // Writes data as JSON. The error is that of a failed write.
  virtual Error Json(JsonValue data) = 0;
};

// Writes to the process's standard output. It holds no state.
class Output final : public Printer {
 public:
  // Encodes the whole value first, then writes it with no line break after
  // it; nothing reaches standard output before the encoding is complete.
  Error Json(JsonValue data) override;
};

}  // namespace fshelper

#endif  // FSHELPER_UTILS_OUTPUT_H_
