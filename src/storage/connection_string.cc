#include "storage/connection_string.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "common/environment.h"

namespace monitor::storage {
namespace {

// libpq's connection keywords, which are safe to show in an error.
const std::set<std::string, std::less<>>& ConnectionKeywords() {
  static const std::set<std::string, std::less<>>* const keywords = [] {
    auto* set = new std::set<std::string, std::less<>>;
    if (PQconninfoOption* options = PQconndefaults()) {
      for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        set->insert(option->keyword);
      }
      PQconninfoFree(options);
    }
    return set;
  }();
  return *keywords;
}

bool IsRegularFile(const char* path) {
  struct stat info;
  return path != nullptr && *path != '\0' && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

const char* NonEmpty(const char* value) {
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What finds a database that stopped answering without closing the connection (a host gone, a
// network that drops packets) within tens of seconds rather than the system's hours: a connect
// timeout, keepalive probes on an idle connection (first after 20 s, then every 5 s, given up
// after 4 unanswered), and at most 40 s for sent data to be acknowledged. A keyword given by the
// connection string, or its environment variable, wins.
struct Default {
  const char* keyword;
  const char* environment;  // null: libpq reads none
  const char* value;
};
constexpr Default kConnectionDefaults[] = {
    {"connect_timeout", "PGCONNECT_TIMEOUT", "10"},
    {"keepalives", nullptr, "1"},
    {"keepalives_idle", nullptr, "20"},
    {"keepalives_interval", nullptr, "5"},
    {"keepalives_count", nullptr, "4"},
    {"tcp_user_timeout", nullptr, "40000"},
};

// `text` with the number after each "port " (libpq's "connection to server at "...", port 5432
// failed") replaced by "...".
std::string RedactPorts(absl::string_view text) {
  constexpr absl::string_view kPort = "port ";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(kPort, pos);
    if (at == absl::string_view::npos) break;
    absl::StrAppend(&out, text.substr(pos, at + kPort.size() - pos));
    pos = at + kPort.size();
    // A word of its own ("report 7" is no port), judged by what the masked text holds before it,
    // so that masking a masked text changes nothing.
    const size_t before = out.size() - kPort.size();
    if (before > 0 && absl::ascii_isalnum(static_cast<unsigned char>(out[before - 1]))) continue;
    size_t digits = pos;
    while (digits < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    if (digits > pos) out.append("...");
    pos = digits;
  }
  out.append(text.data() + pos, text.size() - pos);
  return out;
}

}  // namespace

std::string JoinLinesWithSpaces(absl::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool pending_space = false;
  for (char c : absl::StripAsciiWhitespace(message)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && out.back() != ' ') out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string RedactConnectionError(absl::string_view message) {
  std::string line = JoinLinesWithSpaces(message);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = line.find('"', pos);
    if (open == std::string::npos) break;
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    absl::string_view quoted = absl::string_view(line).substr(open + 1, close - open - 1);
    bool safe = ConnectionKeywords().count(quoted) > 0 || quoted.size() <= 1;
    absl::StrAppend(&out, absl::string_view(line).substr(pos, open + 1 - pos),
                    safe ? quoted : "...", "\"");
    pos = close + 1;
    // libpq follows a host name with the address it resolved to: "host" (127.0.0.1).
    if (!safe && line.compare(pos, 2, " (") == 0) {
      const size_t end = line.find(')', pos + 2);
      if (end != std::string::npos) {
        out.append(" (...)");
        pos = end + 1;
      }
    }
  }
  out.append(line, pos, std::string::npos);
  return RedactPorts(out);
}

absl::StatusOr<ConnectParams> ConnectParamsFor(const std::string& uri) {
  // libpq takes a text with no "=" that is not a URL as a bare database name; so do we.
  bool is_connection_string = uri.find('=') != std::string::npos ||
                              absl::StartsWith(uri, "postgresql://") ||
                              absl::StartsWith(uri, "postgres://");
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(is_connection_string ? uri.c_str() : "", &error);
  if (parsed == nullptr) {
    std::string text = error != nullptr ? RedactConnectionError(error) : "out of memory";
    PQfreemem(error);
    return absl::InvalidArgumentError(absl::StrCat("invalid connection string: ", text));
  }
  const char* sslmode = nullptr;
  std::string sslrootcert;
  std::set<std::string, std::less<>> given;
  for (PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (NonEmpty(option->val) == nullptr) continue;
    given.insert(option->keyword);
    if (std::string_view(option->keyword) == "sslmode") sslmode = option->val;
    if (std::string_view(option->keyword) == "sslrootcert") sslrootcert = option->val;
  }
  bool has_sslmode = sslmode != nullptr || !EnvironmentVariable("PGSSLMODE").value_or("").empty();
  PQconninfoFree(parsed);
  if (sslrootcert.empty()) sslrootcert = EnvironmentVariable("PGSSLROOTCERT").value_or("");

  ConnectParams params;
  params.keywords = {"dbname", "client_encoding"};
  params.values = {uri, "UTF8"};
  if (!has_sslmode) {
    params.keywords.push_back("sslmode");
    params.values.push_back(IsRegularFile(sslrootcert.c_str()) ? "verify-ca" : "require");
  }
  for (const Default& fallback : kConnectionDefaults) {
    if (given.count(fallback.keyword) > 0) continue;
    if (fallback.environment != nullptr && NonEmpty(std::getenv(fallback.environment)) != nullptr) {
      continue;
    }
    params.keywords.push_back(fallback.keyword);
    params.values.push_back(fallback.value);
  }
  return params;
}

}  // namespace monitor::storage
