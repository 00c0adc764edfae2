#pragma once
// What a written line may show.
//
// Every line the gateway writes passes `AppendLoggable` just before it is
// written: the LOG files and the daily interface log (daily_log), the console
// (console) and the monitoring clients' messages (monitor/). There the
// configured passwords, the password of a URL ("scheme://user:PASSWORD@host"),
// the whole value of an "Authorization:" header and the value of a password
// parameter ("pwd=...") become "***", and the control bytes no message of the
// gateway holds (ESC and the others but TAB, CR and LF) are escaped. A call
// site cannot forget it.
//
// Text of a device or a client is made one printable line by `PrintableText`
// where it enters a message: the gateway's own messages may hold a line feed
// of their own, so the writers leave CR and LF alone.
//
// The configured passwords are the process's: every writer masks the same
// ones. `RegisterSecret` (the configuration loader, as it reads them) replaces
// the `SecretMask` in use by a new one under this file's lock; a writer takes
// a reference to the mask in use under that lock (a leaf: nothing is taken
// under it) and masks without it. Any thread.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// A password shorter than this is not looked for everywhere (it would mask
// every "1" of a log): only where a URL, an Authorization header or a
// password parameter carries it, which are masked whatever their value.
inline constexpr std::size_t kSecretMinLength = 3;
inline constexpr std::string_view kMaskedText = "***";

// Whether PrintableText writes a backslash as "\\" (so that every escape
// can be read back) or keeps it.
enum class Backslash { kKept, kEscaped };

// `text` as one printable line: CR, LF and TAB as "\r", "\n", "\t", the
// other control bytes (below 0x20, 0x7F, and the C1 controls written in
// UTF-8, C2 80 to C2 9F) as "\xHH"; other bytes from 0x80 up are kept.
std::string PrintableText(std::string_view text, Backslash backslash = Backslash::kKept);

// The passwords to mask, looked for in a line also when some of their bytes
// are written as "%XX". Immutable once built; any thread.
class SecretMask {
 public:
  // Passwords shorter than kSecretMinLength are left out.
  explicit SecretMask(const std::vector<std::string>& secrets = {});

  // Appends `text` to `out` as a written line may show it (see above).
  void Append(std::string_view text, std::string& out) const;

 private:
  struct Range {
    std::size_t begin, end;
  };
  // The length of the password `index` written at `at`, 0 when it is not.
  std::size_t MatchAt(std::string_view text, std::size_t at, std::size_t index) const;
  // Where a password of the list begins at `at`: its length, or 0.
  std::size_t SecretAt(std::string_view text, std::size_t at) const;

  std::vector<std::string> secrets_;  // longest first, each once
  // The first two bytes a password may begin with in a line, as written or
  // %-encoded; and the passwords to try for each first byte.
  std::bitset<65536> pairs_;
  std::array<std::vector<std::uint16_t>, 256> by_first_;
};

// Adds a configured password to those every written line is masked of.
// Empty and short ones (see kSecretMinLength) change nothing.
void RegisterSecret(std::string_view secret);

// Appends `text` to `out`, masked with the registered passwords.
void AppendLoggable(std::string& out, std::string_view text);
std::string Loggable(std::string_view text);

}  // namespace core
