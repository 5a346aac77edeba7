/*
 * Renders OutValue trees as JSON or YAML text and writes them to a sink. print_result and
 * print_event_line take stdout_lock(), render the whole text first and then write it, so a
 * rendering failure leaves no partial output. Exceptions from the JSON and YAML libraries are
 * caught in render_json and render_yaml and travel on as error texts.
 */
#include "cli/output/printer.h"

#include <errno.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace zev {

namespace {

using nlohmann::ordered_json;

// Borrows the descriptor: there is no destructor that closes it, so whoever opened it must keep it
// open while the sink is in use.
class FdSink final : public OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status<std::string> write_all(std::string_view bytes) override {
    // write may take fewer bytes than offered, so the view shrinks by what was accepted until
    // nothing is left; empty input makes no system call.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // A signal that interrupts the call before any byte is written is no failure, so the same
        // bytes are offered again.
        if (errno == EINTR) continue;
        return err(std::string(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// Uses ordered_json because the default json type would sort the members by name and lose the
// order kept by OutValue. A variant needs no case of its own, as it is already stored as {name:
// fields}. Non-finite floats are written as null by the library.
ordered_json to_json(const OutValue& v) {
  switch (v.kind()) {
    case OutValue::Kind::Null:
      return nullptr;
    case OutValue::Kind::Bool:
      return v.as_bool();
    case OutValue::Kind::UInt:
      return v.as_uint();
    case OutValue::Kind::Int:
      return v.as_int();
    case OutValue::Kind::Float:
      return v.as_float();
    case OutValue::Kind::String:
      return v.as_string();
    case OutValue::Kind::Array: {
      ordered_json a = ordered_json::array();
      for (const OutValue& e : v.as_array()) a.push_back(to_json(e));
      return a;
    }
    case OutValue::Kind::Object: {
      ordered_json o = ordered_json::object();
      for (const auto& [k, e] : v.as_object()) o[k] = to_json(e);
      return o;
    }
  }
  return nullptr;
}

// A plain scalar that a YAML reader would take for a number, boolean, null or
// date is written quoted, so every text reads back as text.
bool yaml_needs_quotes(const std::string& s) {
  if (s.empty()) return true;
  const char first = s[0];
  // The first character alone settles most cases: "-5", "2024-01-01" and "~" are caught here, at
  // the price of also quoting harmless text such as "3 nodes". A leading NUL byte matches as well,
  // because strchr finds the terminator of the list.
  if ((first >= '0' && first <= '9') || std::strchr("+-.~!&*?|>'\"%@`#,[]{}: ", first) != nullptr) {
    return true;
  }
  // Unquoted, a trailing space would be lost on reading and a trailing colon would turn the text
  // into a mapping key.
  if (s.back() == ' ' || s.back() == ':') return true;
  std::string lower;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    // Folds ASCII capitals so that "True" or "NO" meets the lower-case word list below.
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Inside plain text, ": " would start a mapping value and " #" a comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  static const char* const kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false",
                                       "null", ".nan", ".inf"};
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

void emit_yaml(YAML::Emitter& e, const OutValue& v) {
  switch (v.kind()) {
    case OutValue::Kind::Null:
      e << YAML::Null;
      return;
    case OutValue::Kind::Bool:
      e << YAML::TrueFalseBool << v.as_bool();
      return;
    case OutValue::Kind::UInt:
      e << v.as_uint();
      return;
    case OutValue::Kind::Int:
      e << v.as_int();
      return;
    case OutValue::Kind::Float:
      e << v.as_float();
      return;
    case OutValue::Kind::String:
      // The quoting applies to the next scalar only, so it has to be emitted right before the
      // string.
      if (yaml_needs_quotes(v.as_string())) e << YAML::DoubleQuoted;
      e << v.as_string();
      return;
    case OutValue::Kind::Array:
      if (v.as_array().empty()) {
        // An empty block sequence has no items to show, so the flow form [] is used; empty
        // mappings get {} in the same way.
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::BeginSeq;
      for (const OutValue& x : v.as_array()) emit_yaml(e, x);
      e << YAML::EndSeq;
      return;
    case OutValue::Kind::Object:
      // Must come before the general object case, which would print the variant's name as an
      // ordinary key.
      if (!v.variant_name().empty()) {
        // The variant's fields as a mapping carrying its name as the tag.
        e << YAML::LocalTag(v.variant_name());
        emit_yaml(e, v.as_object().front().second);
        return;
      }
      if (v.as_object().empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.as_object()) {
        e << YAML::Key;
        // Integer map keys stay plain so that they read back as integers.
        if (!v.has_integer_keys() && yaml_needs_quotes(k)) e << YAML::DoubleQuoted;
        e << k << YAML::Value;
        emit_yaml(e, x);
      }
      e << YAML::EndMap;
      return;
  }
}

}  // namespace

std::unique_ptr<OutputSink> make_fd_sink(int fd) { return std::make_unique<FdSink>(fd); }

OutputSink& stdout_sink() {
  static FdSink sink(STDOUT_FILENO);
  return sink;
}

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

Result<std::string, std::string> render_json(const OutValue& v, bool pretty) {
  try {
    // An indent of -1 puts everything on one line. The dump throws on strings that are not valid
    // UTF-8, which the handler below turns into an error text.
    return to_json(v).dump(pretty ? 2 : -1);
  } catch (const std::exception& ex) {
    return err(std::string(ex.what()));
  }
}

Result<std::string, std::string> render_yaml(const OutValue& v) {
  try {
    YAML::Emitter e;
    e.SetNullFormat(YAML::LowerNull);
    e.SetBoolFormat(YAML::TrueFalseBool);
    emit_yaml(e, v);
    if (!e.good()) return err(e.GetLastError());
    std::string out = e.c_str();
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  } catch (const std::exception& ex) {
    return err(std::string(ex.what()));
  }
}

Result<std::string, std::string> render_result(const OutValue& record,
                                               std::optional<OutputFormat> format) {
  // Table and Text have no layout of their own here and come out as indented JSON; only Ndjson
  // selects the one-line form.
  OutputFormat f = format.value_or(OutputFormat::Json);
  if (f == OutputFormat::Yaml) return render_yaml(record);
  Result<std::string, std::string> body = render_json(record, f != OutputFormat::Ndjson);
  if (!body.ok()) return body;
  return *body + "\n";
}

Result<std::string, std::string> render_event(const OutValue& event, OutputFormat format) {
  if (format == OutputFormat::Yaml) {
    Result<std::string, std::string> doc = render_yaml(event);
    if (!doc.ok()) return doc;
    // The document marker separates successive events, so the stream reads as a series of YAML
    // documents.
    return "---\n" + *doc;
  }
  Result<std::string, std::string> line = render_json(event, false);
  if (!line.ok()) return line;
  return *line + "\n";
}

Status<CliError> print_result(const OutValue& record, std::optional<OutputFormat> format,
                              std::string_view failure, OutputSink& sink) {
  // Held across rendering and writing so that output from two threads does not interleave. The
  // mutex is not recursive, so a sink must not take stdout_lock() itself.
  std::lock_guard<std::mutex> hold(stdout_lock());
  Result<std::string, std::string> text = render_result(record, format);
  // Rendering and write failures share one path from here: a full disk with the default prefix
  // gives "write output: No space left on device".
  Status<std::string> w = text.ok() ? sink.write_all(*text) : Status<std::string>(err(text.error()));
  if (!w.ok()) return err(cli_error(std::string(failure) + ": " + w.error(), kExitFailure));
  return {};
}

Status<std::string> print_event_line(const OutValue& event, OutputFormat format, OutputSink& sink) {
  std::lock_guard<std::mutex> hold(stdout_lock());
  Result<std::string, std::string> text = render_event(event, format);
  if (!text.ok()) return err(text.error());
  return sink.write_all(*text);
}

}  // namespace zev
