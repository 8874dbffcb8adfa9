#include "config/config.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "common/base_directory.h"
#include "common/console.h"
#include "common/file.h"
#include "common/path.h"
#include "common/text.h"
#include "yaml-cpp/yaml.h"

namespace monitor::config {
namespace {

constexpr char kOpenPrefix[] = "Error opening file: ";
constexpr char kDecodePrefix[] = "Error decoding YAML: ";
// Tags yaml-cpp gives scalars without an explicit tag: "?" plain, "!" quoted or block.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
// Longest piece of a value quoted in an error.
constexpr size_t kQuotedLimit = 64;

Config& MutableProcessConfig() {
  static Config* const config = new Config;
  return *config;
}

// `text` as QuoteText writes it, cut (on a UTF-8 character boundary) after kQuotedLimit bytes,
// with "..." before the closing quote when it is cut.
std::string Quote(std::string_view text) {
  if (text.size() <= kQuotedLimit) return QuoteText(text);
  size_t end = kQuotedLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string quoted = QuoteText(text.substr(0, end));
  quoted.insert(quoted.size() - 1, "...");
  return quoted;
}

bool IsDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                  : c >= '0' && c < static_cast<char>('0' + base);
    if (!digit) return false;
  }
  return true;
}

// The YAML 1.2 core schema's float form: [-+]? ( .digits | digits [ . digits? ] ) [ e [-+]? digits
// ]
bool IsFloatForm(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  const size_t exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    if (!IsDigits(power, 10)) return false;
  }
  const size_t point = mantissa.find('.');
  if (point == std::string_view::npos) return IsDigits(mantissa, 10);
  const std::string_view whole = mantissa.substr(0, point), fraction = mantissa.substr(point + 1);
  if (whole.empty()) return IsDigits(fraction, 10);
  return IsDigits(whole, 10) && (fraction.empty() || IsDigits(fraction, 10));
}

bool IsInfinityOrNan(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  for (std::string_view word : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (text == word) return true;
  }
  return false;
}

bool IsBoolean(std::string_view text) {
  for (std::string_view word : {"true", "True", "TRUE", "false", "False", "FALSE"}) {
    if (text == word) return true;
  }
  return false;
}

// A number written as a YAML integer or float, cut to a signed 64-bit integer.
struct Number {
  bool is_number = false;  // the text has a number's form
  bool in_range = false;   // and its whole part fits in int64
  int64_t value = 0;
};

Number ParseInteger(std::string_view text) {
  Number number;
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (IsDigits(digits, base)) {
    number.is_number = true;
    // Read the magnitude, then apply the sign, so that -9223372036854775808 fits.
    uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (error == std::errc() && end == digits.data() + digits.size() && magnitude <= limit) {
      number.in_range = true;
      number.value =
          negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return number;
  }
  if (IsFloatForm(text)) {
    number.is_number = true;
    std::string_view unsigned_text = text;
    if (unsigned_text[0] == '+') unsigned_text.remove_prefix(1);
    double value = 0;
    const auto [end, error] =
        std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    if (error == std::errc() && end == unsigned_text.data() + unsigned_text.size() &&
        value >= -0x1p63 && value < 0x1p63) {
      number.in_range = true;
      number.value = static_cast<int64_t>(std::trunc(value));
    }
    return number;
  }
  number.is_number = IsInfinityOrNan(text);
  return number;
}

std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return node.Tag() == kPlainTag ? Quote(node.Scalar()) : "quoted text " + Quote(node.Scalar());
    default:
      return "nothing";
  }
}

bool IsNullValue(const YAML::Node& node) {
  return node.IsNull() || (node.IsScalar() && node.Tag() == kNullTag);
}

// Decodes mappings into fields by key, collecting every type error and repeated key with its
// line, so that one failure can list them all.
class Decoder {
 public:
  // Calls `bind(key, value, path of the value)` for every scalar key of the mapping `node`
  // (found at `path`); binding nothing to a key ignores it. A repeated key is an error and is
  // not bound again. A null node has no keys.
  template <typename Bind>
  void Map(const YAML::Node& node, const std::string& path, Bind bind) {
    if (IsNullValue(node)) return;
    if (!node.IsMap()) {
      AddError(node, path, "expected a mapping, got " + Describe(node));
      return;
    }
    std::map<std::string, int> first_lines;
    for (const auto& pair : node) {
      const YAML::Node& key = pair.first;
      if (!key.IsScalar()) continue;
      const std::string& name = key.Scalar();
      const auto [it, inserted] = first_lines.emplace(name, key.Mark().line + 1);
      if (!inserted) {
        AddError(key, path,
                 "key " + Quote(name) + " already defined at line " + std::to_string(it->second));
        continue;
      }
      bind(std::string_view(name), pair.second, path.empty() ? name : path + "." + name);
    }
  }

  // A text field takes any scalar as written.
  void Text(const YAML::Node& node, const std::string& path, std::string& field) {
    if (IsNullValue(node)) return;
    if (!node.IsScalar()) {
      AddError(node, path, "expected a scalar, got " + Describe(node));
      return;
    }
    field = node.Scalar();
  }

  // An integer field takes a plain integer, or a plain number cut to its whole part.
  void Integer(const YAML::Node& node, const std::string& path, int64_t& field) {
    if (IsNullValue(node)) return;
    const std::string& tag = node.Tag();
    if (!node.IsScalar() || (tag != kPlainTag && tag != kIntTag && tag != kFloatTag)) {
      AddError(node, path, "expected an integer, got " + Describe(node));
      return;
    }
    const std::string& text = node.Scalar();
    if (tag == kPlainTag && IsBoolean(text)) {
      AddError(node, path, "expected an integer, got the boolean " + text);
      return;
    }
    const Number number = ParseInteger(text);
    if (!number.is_number) {
      AddError(node, path, "expected an integer, got " + Describe(node));
    } else if (!number.in_range) {
      AddError(node, path,
               "expected an integer, got " + Quote(text) + ", outside the signed 64-bit range");
    } else {
      field = number.value;
    }
  }

  // A boolean field takes a plain true or false.
  void Boolean(const YAML::Node& node, const std::string& path, bool& field) {
    if (IsNullValue(node)) return;
    if (!node.IsScalar() || node.Tag() != kPlainTag || !IsBoolean(node.Scalar())) {
      AddError(node, path, "expected true or false, got " + Describe(node));
      return;
    }
    field = node.Scalar()[0] == 't' || node.Scalar()[0] == 'T';
  }

  // A duration field takes a plain or quoted scalar in Go's form: a sequence of decimal numbers,
  // each with a unit of ns, us, ms, s, m or h ("60s", "1.5h", "1h30m"), or a bare 0. It must not
  // be negative.
  void Duration(const YAML::Node& node, const std::string& path, absl::Duration& field) {
    if (IsNullValue(node)) return;
    if (!node.IsScalar()) {
      AddError(node, path, "expected a duration, got " + Describe(node));
      return;
    }
    absl::Duration value;
    const std::string& text = node.Scalar();
    if (!absl::ParseDuration(text, &value) || value == absl::InfiniteDuration() ||
        value == -absl::InfiniteDuration()) {
      AddError(node, path,
               "expected a duration such as \"90s\" or \"1h30m\", got " + Describe(node));
    } else if (value < absl::ZeroDuration()) {
      AddError(node, path, "expected a duration of 0 or more, got " + Describe(node));
    } else {
      field = value;
    }
  }

  // A duration field that is 0 (off) or at least `least`.
  void DurationOffOrAtLeast(const YAML::Node& node, const std::string& path, absl::Duration& field,
                            absl::Duration least) {
    absl::Duration value = field;
    const size_t errors = errors_.size();
    Duration(node, path, value);
    if (errors_.size() != errors) return;
    if (value > absl::ZeroDuration() && value < least) {
      AddError(node, path,
               "expected 0 or a duration of " + absl::FormatDuration(least) + " or more, got " +
                   Describe(node));
      return;
    }
    field = value;
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void AddError(const YAML::Node& node, const std::string& path, const std::string& problem) {
    std::string error;
    if (!node.Mark().is_null()) error = "line " + std::to_string(node.Mark().line + 1) + ": ";
    error += (path.empty() ? "top level" : path) + ": " + problem;
    errors_.push_back(std::move(error));
  }

  std::vector<std::string> errors_;
};

void DecodeDb(Decoder& decoder, const YAML::Node& node, const std::string& path,
              MonitorServerDbConfig& db) {
  decoder.Map(node, path,
              [&](std::string_view key, const YAML::Node& value, const std::string& at) {
                if (key == "uri") decoder.Text(value, at, db.Uri);
                if (key == "max-open-conns") decoder.Integer(value, at, db.MaxOpenConns);
                if (key == "max-idle-conns") decoder.Integer(value, at, db.MaxIdleConns);
                if (key == "max-pending-bytes") decoder.Integer(value, at, db.MaxPendingBytes);
                if (key == "batch-size") decoder.Integer(value, at, db.BatchSize);
              });
}

void DecodeTls(Decoder& decoder, const YAML::Node& node, const std::string& path,
               MonitorServerTlsConfig& tls) {
  decoder.Map(node, path,
              [&](std::string_view key, const YAML::Node& value, const std::string& at) {
                if (key == "cert-file") decoder.Text(value, at, tls.CertFile);
                if (key == "key-file") decoder.Text(value, at, tls.KeyFile);
                if (key == "client-ca-file") decoder.Text(value, at, tls.ClientCaFile);
                if (key == "crl-file") decoder.Text(value, at, tls.CrlFile);
                if (key == "reload-interval") decoder.Duration(value, at, tls.ReloadInterval);
                if (key == "bind-sys-no") decoder.Boolean(value, at, tls.BindSysNo);
                if (key == "release-idle-buffers") {
                  decoder.Boolean(value, at, tls.ReleaseIdleBuffers);
                }
              });
}

void DecodeServer(Decoder& decoder, const YAML::Node& node, const std::string& path,
                  MonitorServerConfig& server) {
  decoder.Map(
      node, path, [&](std::string_view key, const YAML::Node& value, const std::string& at) {
        if (key == "port") decoder.Text(value, at, server.Port);
        if (key == "max-connection-age") decoder.Duration(value, at, server.MaxConnectionAge);
        if (key == "max-connection-age-grace") {
          decoder.Duration(value, at, server.MaxConnectionAgeGrace);
        }
        if (key == "db") DecodeDb(decoder, value, at, server.Db);
        if (key == "tls") DecodeTls(decoder, value, at, server.Tls);
        if (key == "metrics") {
          decoder.Map(value, at,
                      [&](std::string_view key, const YAML::Node& value, const std::string& at) {
                        if (key == "listen") decoder.Text(value, at, server.Metrics.Listen);
                      });
        }
        if (key == "spool") {
          decoder.Map(value, at,
                      [&](std::string_view key, const YAML::Node& value, const std::string& at) {
                        if (key == "dir") decoder.Text(value, at, server.Spool.Dir);
                        if (key == "max-bytes") decoder.Integer(value, at, server.Spool.MaxBytes);
                        if (key == "stall-timeout") {
                          decoder.DurationOffOrAtLeast(value, at, server.Spool.StallTimeout,
                                                       kLeastStallTimeout);
                        }
                      });
        }
        if (key == "agents") {
          decoder.Map(value, at,
                      [&](std::string_view key, const YAML::Node& value, const std::string& at) {
                        if (key == "silent-after") {
                          decoder.Duration(value, at, server.Agents.SilentAfter);
                        }
                      });
        }
        if (key == "grpc-health") decoder.Boolean(value, at, server.GrpcHealth);
      });
}

void DecodeRoot(Decoder& decoder, const YAML::Node& root, Config& config) {
  decoder.Map(root, "", [&](std::string_view key, const YAML::Node& value, const std::string& at) {
    if (key != "monitor") return;
    decoder.Map(value, at,
                [&](std::string_view key, const YAML::Node& value, const std::string& at) {
                  if (key == "server") DecodeServer(decoder, value, at, config.Monitor.Server);
                });
  });
}

}  // namespace

const Config& ProcessConfig() { return MutableProcessConfig(); }

absl::StatusOr<Config> DecodeConfig(std::string_view text) {
  YAML::Node root;
  try {
    // Load reads the first document only; anything after its end is never parsed.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::string message = e.what();
    if (message.starts_with("yaml-cpp: ")) message.erase(0, 10);
    return absl::InvalidArgumentError(message);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  // A text without any document (empty, blank lines, comments only) loads as a node without a
  // position; a document holding only null ("~", "---") has one.
  if (root.Mark().is_null()) return absl::InvalidArgumentError("EOF");

  Config config;
  Decoder decoder;
  try {
    DecodeRoot(decoder, root, config);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  if (!decoder.errors().empty()) {
    return absl::InvalidArgumentError(absl::StrJoin(decoder.errors(), "; "));
  }
  return config;
}

absl::StatusOr<Config> LoadConfig(const std::string& path) {
  absl::StatusOr<std::string> text = ReadFile(path);
  if (!text.ok()) {
    const absl::string_view message = text.status().message();
    // A file that opens but cannot be read (a folder, for instance) fails as a decoding error.
    if (absl::IsNotFound(text.status())) {
      return absl::NotFoundError(absl::StrCat(kOpenPrefix, message));
    }
    return absl::InvalidArgumentError(absl::StrCat(kDecodePrefix, message));
  }
  absl::StatusOr<Config> config = DecodeConfig(*text);
  if (!config.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(kDecodePrefix, config.status().message()));
  }
  return config;
}

absl::Status TryReadConfig() {
  absl::StatusOr<Config> config = LoadConfig(JoinPath(BaseDirectory(), "config.yaml"));
  if (!config.ok()) return config.status();
  MutableProcessConfig() = *std::move(config);
  return absl::OkStatus();
}

void ReadConfig(EndProcessFunction end_process) {
  if (absl::Status status = TryReadConfig(); !status.ok()) {
    PrintLine(std::string_view(status.message().data(), status.message().size()));
    end_process(1);
    std::abort();  // end_process does not return
  }
}

std::string ResolvePath(const std::string& path) {
  if (PathFromUtf8(path).is_absolute()) return path;
  return JoinPath(BaseDirectory(), path);
}

}  // namespace monitor::config
