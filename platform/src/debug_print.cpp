// The kernel debug print. Formats with the kernel's LLP64 sizes ('l' is 32
// bits, %p is 16 upper-case hex digits, %ws/%S take UTF-16) and joins the
// prints of each thread into lines, emitted at each '\n' into one sink.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "internal.h"

namespace tavmodel {

namespace {

// One sink for all threads, with every field guarded by mu. A finished line goes to keeper if one
// is set and to lines otherwise, and also to echo when that is set.
struct DebugSink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string&&)> keeper;  // takes lines instead
  FILE* echo = nullptr;
  uint64_t generation = 1;  // bumped by ClearDebugLog
};

DebugSink& Sink() {
  static DebugSink s;
  return s;
}

// The text a thread has printed since its last '\n'. Its generation starts at 0 and the sink's at
// 1, so a thread's first print takes the reset path in DbgPrint.
struct PartialLine {
  std::string text;
  uint64_t generation = 0;
};
thread_local PartialLine t_partial;

// Encodes one code point in one to four bytes: U+00E9 becomes C3 A9. Surrogates are not checked
// here; Utf16ToUtf8 replaces them beforehand.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 to UTF-8; `units` < 0 means up to the NUL terminator. A lone
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* s, long units, long maxUnits) {
  std::string out;
  if (s == nullptr) return "(null)";
  long n = 0;
  while ((units < 0 ? s[n] != 0 : n < units) &&
         (maxUnits < 0 || n < maxUnits)) {
    uint32_t u = s[n++];
    // A high surrogate counts as half of a pair only if a low one follows within the string. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate takes the next
    // branch.
    if (u >= 0xD800 && u < 0xDC00 && (units < 0 ? s[n] != 0 : n < units) &&
        s[n] >= 0xDC00 && s[n] < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[n++] - 0xDC00);
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// A body as long as the width or longer is never cut, and a width of -1, meaning none was given,
// adds nothing.
void Pad(std::string& out, const std::string& body, int width, bool left) {
  int fill = width - static_cast<int>(body.size());
  if (fill > 0 && !left) out.append(static_cast<size_t>(fill), ' ');
  out += body;
  if (fill > 0 && left) out.append(static_cast<size_t>(fill), ' ');
}

// The width at which an integer argument is read and narrowed. Long32 stays 32 bits even on a host
// whose own long has 64.
enum class Size { Int, Char, Short, Long32, Long64, Ptr };

}  // namespace

std::string FormatKernel(const char* fmt, va_list ap) {
  std::string out;
  if (fmt == nullptr) return "(null)";
  out.reserve(128);
  va_list args;
  // Works on a copy, so the caller's ap is not advanced and the caller still ends it itself. The
  // null-format return comes before the copy and so needs no va_end.
  va_copy(args, ap);
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      const char* run = p;
      while (*p != 0 && *p != '%') ++p;
      out.append(run, p);
      continue;
    }
    const char* start = p++;
    std::string flags;
    while (*p && std::strchr("-+ #0", *p) != nullptr) {
      flags += *p++;
    }
    bool left = flags.find('-') != std::string::npos;
    int width = -1;
    if (*p == '*') {
      width = va_arg(args, int);
      // As in standard printf, a negative '*' width means left-justified. The '-' also goes into
      // flags because integers are padded by snprintf, not by Pad.
      if (width < 0) {
        left = true;
        flags += '-';
        width = -width;
      }
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        // A negative '*' precision stays negative, which the later tests treat as no precision
        // given.
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9')
          precision = precision * 10 + (*p++ - '0');
      }
    }
    Size size = Size::Int;
    bool wide = false;
    // Longer prefixes are tested before shorter ones: I64 and I32 before a bare I, ll before l, hh
    // before h. Otherwise the rest of the prefix would be taken for the conversion character.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = Size::Long64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      size = Size::Long32;
      p += 3;
    } else if (p[0] == 'I') {
      size = Size::Ptr;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = Size::Long64;
      p += 2;
    } else if (p[0] == 'l') {
      size = Size::Long32;
      wide = true;  // %ls and %lc are wide as in the kernel
      ++p;
    } else if (p[0] == 'h' && p[1] == 'h') {
      size = Size::Char;
      p += 2;
    } else if (p[0] == 'h') {
      size = Size::Short;
      ++p;
    } else if (p[0] == 'w') {
      wide = true;
      ++p;
    }

    char conv = *p;
    if (conv == 0) {
      out.append(start);  // dangling '%': print it as it stands
      break;
    }
    ++p;
    switch (conv) {
      case '%':
        out += '%';
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        bool isSigned = conv == 'd' || conv == 'i';
        unsigned long long bits;
        long long value;
        // Reads the argument at its kernel size and then widens it, so one host format serves all
        // sizes. With 0xFF, %hhd gives -1 and %hhu 255; %hx of 0x12345 gives 2345.
        switch (size) {
          case Size::Long64:
          case Size::Ptr:
            bits = va_arg(args, unsigned long long);
            value = static_cast<long long>(bits);
            break;
          case Size::Short:
            bits = static_cast<unsigned short>(va_arg(args, int));
            value = static_cast<short>(bits);
            break;
          case Size::Char:
            bits = static_cast<unsigned char>(va_arg(args, int));
            value = static_cast<signed char>(bits);
            break;
          default:
            bits = va_arg(args, unsigned int);
            value = static_cast<int>(static_cast<unsigned int>(bits));
            break;
        }
        // Rebuilds the directive for the host with "ll" in place of the kernel's size prefix:
        // "%08lx" becomes "%08llx". value and bits are both 64 bits wide to match.
        std::string spec = "%" + flags;
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        spec += "ll";
        spec += conv;
        char buf[128];
        if (isSigned) {
          std::snprintf(buf, sizeof(buf), spec.c_str(), value);
        } else {
          std::snprintf(buf, sizeof(buf), spec.c_str(), bits);
        }
        out += buf;
        break;
      }
      case 'p': {
        const void* v = va_arg(args, const void*);
        char buf[32];
        std::snprintf(
            buf, sizeof(buf), "%016llX",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
        Pad(out, buf, width, left);
        break;
      }
      case 'c':
      case 'C': {
        int c = va_arg(args, int);
        std::string body;
        if (wide || conv == 'C') {
          // Takes one UTF-16 unit, so the cast drops the upper bits of the promoted argument.
          AppendUtf8(body, static_cast<char16_t>(c));
        } else {
          body += static_cast<char>(c);
        }
        Pad(out, body, width, left);
        break;
      }
      case 'Z': {
        // %wZ: a counted UNICODE_STRING.
        const UNICODE_STRING* us = va_arg(args, const UNICODE_STRING*);
        std::string body =
            (us == nullptr || us->Buffer == nullptr)
                ? "(null)"
                : Utf16ToUtf8(us->Buffer, us->Length / 2, precision);
        Pad(out, body, width, left);
        break;
      }
      case 's':
      case 'S': {
        std::string body;
        if (wide || conv == 'S') {
          body = Utf16ToUtf8(va_arg(args, const char16_t*), -1, precision);
        } else {
          const char* s = va_arg(args, const char*);
          if (s == nullptr) {
            body = "(null)";
          } else {
            size_t n = 0;
            while (s[n] &&
                   (precision < 0 || n < static_cast<size_t>(precision))) {
              ++n;
            }
            body.assign(s, n);
          }
        }
        Pad(out, body, width, left);
        break;
      }
      default:
        // Unknown conversion: print the directive unchanged.
        out.append(start, p);
        break;
    }
  }
  va_end(args);
  return out;
}

// The variadic front end to FormatKernel, which takes a va_list.
std::string FormatKernelV(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatKernel(fmt, ap);
  va_end(ap);
  return s;
}

// Returns a copy, so the caller can walk it without the lock while other threads print. Lines
// given to a keeper are not in it.
std::vector<std::string> DebugLines() {
  DebugSink& s = Sink();
  std::lock_guard<std::mutex> g(s.mu);
  return s.lines;
}

void ClearDebugLog() {
  DebugSink& s = Sink();
  std::lock_guard<std::mutex> g(s.mu);
  s.lines.clear();
  // Other threads' half lines can't be reached from here. The new number makes each thread drop
  // its own at its next DbgPrint.
  ++s.generation;
}

void SetDebugLineKeeper(std::function<void(std::string&&)> keep) {
  DebugSink& s = Sink();
  std::lock_guard<std::mutex> g(s.mu);
  s.keeper = std::move(keep);
  // An empty function removes the keeper, and later lines are stored again.
  if (!s.keeper) return;
  // Lines stored so far go to the new keeper first, in order and under the same lock, so no print
  // can slip in between. The keeper runs with the mutex held, here and in DbgPrint, so it must not
  // print or call the other functions of this sink.
  for (std::string& l : s.lines) s.keeper(std::move(l));
  s.lines.clear();
}

void SetDebugEcho(FILE* f) {
  DebugSink& s = Sink();
  std::lock_guard<std::mutex> g(s.mu);
  s.echo = f;
}

}  // namespace tavmodel

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
  using namespace tavmodel;
  va_list ap;
  va_start(ap, Format);
  // Formatted before the lock is taken, so threads wait for each other only while lines are joined
  // and delivered.
  std::string text = FormatKernel(Format, ap);
  va_end(ap);

  DebugSink& s = Sink();
  std::lock_guard<std::mutex> g(s.mu);
  if (t_partial.generation != s.generation) {
    // The log was cleared since this thread's last print: drop the stale
    // half line.
    t_partial.text.clear();
    t_partial.generation = s.generation;
  }
  // Cuts the text at each '\n', which is not kept. After "ab\ncd" the line "ab", with any earlier
  // half line before it, is delivered and "cd" waits for this thread's next print.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      t_partial.text.append(text, at, std::string::npos);
      break;
    }
    t_partial.text.append(text, at, nl - at);
    if (s.echo) {
      std::fputs(t_partial.text.c_str(), s.echo);
      std::fputc('\n', s.echo);
    }
    if (s.keeper) {
      s.keeper(std::move(t_partial.text));
    } else {
      s.lines.push_back(std::move(t_partial.text));
    }
    // A moved-from string has unspecified contents, so it is cleared before the next piece is
    // appended.
    t_partial.text.clear();
    at = nl + 1;
  }
  return STATUS_SUCCESS;
}
