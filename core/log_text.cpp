#include "core/log_text.h"

#include <algorithm>
#include <memory>

#include "platform/mutex.h"

namespace core {

namespace {

constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kSchemeEnd = "://";
// Password parameters: the whole name, or its end ("loginPwd", "user_password").
constexpr std::array<std::string_view, 6> kPasswordNames = {"pw",     "pwd",      "pass",
                                                            "passwd", "password", "passwort"};
constexpr std::array<std::string_view, 3> kPasswordNameEnds = {"pwd", "passwd", "password"};
constexpr std::size_t kParameterNameMax = 32;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned char kC1Lead = 0xC2;  // the C1 controls in UTF-8: C2 80 to C2 9F

// What the scan of a line looks at a byte for.
enum ByteKind : std::uint8_t { kPlain, kControl, kColon, kEquals, kC1 };

constexpr std::array<std::uint8_t, 256> MakeByteKinds() {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = kControl;
  kinds['\t'] = kinds['\r'] = kinds['\n'] = kPlain;  // the gateway's own messages hold these
  kinds[0x7F] = kControl;
  kinds[':'] = kColon;
  kinds['='] = kEquals;
  kinds[kC1Lead] = kC1;
  return kinds;
}
constexpr std::array<std::uint8_t, 256> kByteKinds = MakeByteKinds();

bool IsC1At(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == kC1Lead && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

void AppendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && EqualsNoCase(text.substr(text.size() - end.size()), end);
}

// A line end as it stands in a message: CR or LF, or their escapes.
bool LineEndAt(std::string_view s, std::size_t i) {
  return s[i] == '\r' || s[i] == '\n' ||
         (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n'));
}

std::size_t LineEndFrom(std::string_view s, std::size_t i) {
  while (i < s.size() && !LineEndAt(s, i)) ++i;
  return i;
}

bool StartsMasked(std::string_view s, std::size_t i) { return s.substr(i).starts_with(kMaskedText); }

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The password of "scheme://user:PASSWORD@host..." whose "://" is at `colon`:
// up to the last "@" before the path, the query or the end of the word.
std::size_t UrlPassword(std::string_view s, std::size_t colon, std::size_t* begin) {
  if (!s.substr(colon).starts_with(kSchemeEnd) || colon == 0 || !IsSchemeChar(s[colon - 1]))
    return 0;
  const std::size_t from = colon + kSchemeEnd.size();
  std::size_t end = from;
  while (end < s.size() && std::string_view("/?# \t\r\n\"'<>").find(s[end]) == std::string_view::npos &&
         !LineEndAt(s, end))
    ++end;
  const std::size_t at = s.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) return 0;
  const std::size_t user_end = s.substr(from, at).find(':');
  if (user_end == std::string_view::npos) return 0;
  *begin = from + user_end + 1;
  return from + at;
}

// The value of an "Authorization:" header whose colon is at `colon`: all of
// it, up to the end of its line.
std::size_t AuthorizationValue(std::string_view s, std::size_t colon, std::size_t* begin) {
  if (colon < kAuthorization.size() ||
      !EqualsNoCase(s.substr(colon - kAuthorization.size(), kAuthorization.size()), kAuthorization))
    return 0;
  std::size_t from = colon + 1;
  while (from < s.size() && (s[from] == ' ' || s[from] == '\t')) ++from;
  if (StartsMasked(s, from)) return 0;
  *begin = from;
  return LineEndFrom(s, from);
}

bool IsNameChar(char c) { return IsSchemeChar(c) || c == '_'; }

bool IsPasswordName(std::string_view name) {
  for (std::string_view n : kPasswordNames)
    if (EqualsNoCase(name, n)) return true;
  for (std::string_view n : kPasswordNameEnds)
    if (EndsWithNoCase(name, n)) return true;
  return false;
}

// The value of a password parameter ("pwd=VALUE") whose "=" is at `equals`.
std::size_t ParameterValue(std::string_view s, std::size_t equals, std::size_t* begin) {
  std::size_t name = equals;
  while (name > 0 && equals - name < kParameterNameMax && IsNameChar(s[name - 1])) --name;
  if (name == equals || !IsPasswordName(s.substr(name, equals - name))) return 0;
  const std::size_t from = equals + 1;
  if (StartsMasked(s, from)) return 0;
  std::size_t end = from;
  while (end < s.size() && std::string_view("& \t#\"'<>").find(s[end]) == std::string_view::npos &&
         !LineEndAt(s, end))
    ++end;
  *begin = from;
  return end;
}

// Every writer masks with the same passwords: see the header.
struct SecretRegistry {
  platform::Mutex lock;
  std::vector<std::string> secrets GUARDED_BY(lock);
  std::shared_ptr<const SecretMask> mask GUARDED_BY(lock) = std::make_shared<const SecretMask>();
};

// Never destroyed: detached threads (a monitor client's, a camera's) may
// still write a line while the process exits.
SecretRegistry& Registry() {
  static SecretRegistry* registry = new SecretRegistry;
  return *registry;
}

std::shared_ptr<const SecretMask> MaskInUse() {
  SecretRegistry& registry = Registry();
  platform::MutexLock guard(registry.lock);
  return registry.mask;
}

}  // namespace

std::string PrintableText(std::string_view text, Backslash backslash) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' && backslash == Backslash::kEscaped) {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, c);
    } else if (IsC1At(text, i)) {
      AppendHex(out, c);
      AppendHex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets)
    if (secret.size() >= kSecretMinLength &&
        std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
      secrets_.push_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto pair = [](unsigned char a, unsigned char b) { return (std::size_t{a} << 8) | b; };
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    const unsigned char first = static_cast<unsigned char>(secrets_[i][0]);
    const unsigned char second = static_cast<unsigned char>(secrets_[i][1]);
    const auto index = static_cast<std::uint16_t>(i);
    // As written, with the second byte encoded, or with the first encoded
    // (in upper or lower case hexadecimal).
    pairs_.set(pair(first, second));
    pairs_.set(pair(first, '%'));
    pairs_.set(pair('%', static_cast<unsigned char>(kHexDigits[first >> 4])));
    pairs_.set(pair('%', static_cast<unsigned char>(Lower(kHexDigits[first >> 4]))));
    by_first_[first].push_back(index);
    if (first != '%') by_first_['%'].push_back(index);
  }
}

std::size_t SecretMask::MatchAt(std::string_view text, std::size_t at, std::size_t index) const {
  std::size_t i = at;
  for (char c : secrets_[index]) {
    if (i < text.size() && text[i] == c) {
      ++i;
    } else if (i + 2 < text.size() && text[i] == '%' && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0 &&
               HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]) == static_cast<unsigned char>(c)) {
      i += 3;
    } else {
      return 0;
    }
  }
  return i - at;
}

std::size_t SecretMask::SecretAt(std::string_view text, std::size_t at) const {
  if (at + 1 >= text.size()) return 0;
  const unsigned char first = static_cast<unsigned char>(text[at]);
  if (!pairs_.test((std::size_t{first} << 8) | static_cast<unsigned char>(text[at + 1]))) return 0;
  for (std::uint16_t index : by_first_[first])
    if (std::size_t length = MatchAt(text, at, index)) return length;
  return 0;
}

void SecretMask::Append(std::string_view text, std::string& out) const {
  std::vector<Range> masked;
  bool escapes = false;
  const bool any_secret = !secrets_.empty();
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t begin = 0, end = 0;
    switch (kByteKinds[static_cast<unsigned char>(text[i])]) {
      case kControl:
        escapes = true;
        break;
      case kC1:
        escapes = escapes || IsC1At(text, i);
        break;
      case kColon:
        if ((end = UrlPassword(text, i, &begin)) > begin) masked.push_back({begin, end});
        if ((end = AuthorizationValue(text, i, &begin)) > begin) masked.push_back({begin, end});
        break;
      case kEquals:
        if ((end = ParameterValue(text, i, &begin)) > begin) masked.push_back({begin, end});
        break;
      default:
        break;
    }
    if (any_secret)
      if (std::size_t length = SecretAt(text, i)) masked.push_back({i, i + length});
  }
  if (masked.empty() && !escapes) {
    out.append(text);
    return;
  }
  std::sort(masked.begin(), masked.end(), [](Range a, Range b) { return a.begin < b.begin; });
  out.reserve(out.size() + text.size());
  auto range = masked.begin();
  for (std::size_t i = 0; i < text.size();) {
    while (range != masked.end() && range->end <= i) ++range;
    if (range != masked.end() && range->begin <= i) {
      out += kMaskedText;
      // Overlapping masks are one.
      std::size_t end = range->end;
      while (++range != masked.end() && range->begin < end) end = std::max(end, range->end);
      i = end;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kByteKinds[c] == kControl) {
      AppendHex(out, c);
    } else if (IsC1At(text, i)) {
      AppendHex(out, c);
      AppendHex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
}

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kSecretMinLength) return;
  SecretRegistry& registry = Registry();
  platform::MutexLock guard(registry.lock);
  if (std::find(registry.secrets.begin(), registry.secrets.end(), secret) != registry.secrets.end())
    return;
  registry.secrets.emplace_back(secret);
  registry.mask = std::make_shared<const SecretMask>(registry.secrets);
}

void AppendLoggable(std::string& out, std::string_view text) { MaskInUse()->Append(text, out); }

std::string Loggable(std::string_view text) {
  std::string out;
  AppendLoggable(out, text);
  return out;
}

}  // namespace core
