// The rule book: every breach of a model rule goes through ReportBreach.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal.h"
#include "platform/trace.h"

namespace tavmodel {

namespace {

// One ExpectBreach scope's rule and the breaches it has absorbed. Once the scope is listed in the
// book, `caught` is touched only under the book's lock.
struct Expectation {
  std::string rule;
  std::vector<Breach> caught;
};

struct RuleBook {
  std::mutex mu;
  std::vector<Breach> breaches;
  // Not owned: each ExpectBreach deletes its own state, and must unlink it here first.
  std::vector<Expectation*> expected;  // innermost last
  std::function<void(const Breach&)> hook;
};

RuleBook& Book() {
  static RuleBook book;
  return book;
}

void DefaultHook(const Breach& b) {
  std::fprintf(stderr, "tavmodel: rule breached: %s: %s\n", b.rule.c_str(),
               b.message.c_str());
}

}  // namespace

// Deriving from Expectation lets the book list a scope's state without naming ExpectBreach's
// nested type.
struct ExpectBreach::State : Expectation {};

namespace {

// Reports one breach; true when an ExpectBreach scope caught it.
bool Report(const Breach& b) {
  // A copy taken under the lock, so a concurrent SetBreachHook cannot replace the function while
  // it runs here.
  std::function<void(const Breach&)> hook;
  {
    RuleBook& book = Book();
    std::lock_guard<std::mutex> g(book.mu);
    // Innermost scope first: with two nested scopes for the same rule, only the inner one counts
    // the breach. A caught breach reaches neither Breaches(), the trace nor the hook.
    for (auto it = book.expected.rbegin(); it != book.expected.rend(); ++it) {
      if ((*it)->rule == b.rule) {
        (*it)->caught.push_back(b);
        return true;
      }
    }
    book.breaches.push_back(b);
    hook = book.hook;
  }
  // The hook runs outside the book's lock: it may report test failures,
  // look at Breaches() or even report another breach.
  if (trace::On()) trace::NoteBreach(b.rule.c_str(), b.message.c_str());
  if (hook) {
    hook(b);
  } else {
    DefaultHook(b);
  }
  return false;
}

Breach Format(const char* rule, const char* fmt, va_list ap) {
  // Longer messages are cut to 1023 characters plus the terminator.
  char text[1024];
  std::vsnprintf(text, sizeof(text), fmt, ap);
  return Breach{rule ? rule : "(unnamed)", text};
}

}  // namespace

void ReportBreach(const char* rule, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const Breach b = Format(rule, fmt, ap);
  va_end(ap);
  (void)Report(b);
}

// Returns when a scope expected the rule, so the code after a call must cope with going on;
// otherwise the process aborts.
void ReportFatalBreach(const char* rule, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const Breach b = Format(rule, fmt, ap);
  va_end(ap);
  if (Report(b)) return;
  std::fprintf(stderr, "tavmodel: stopping on rule %s: %s\n", b.rule.c_str(),
               b.message.c_str());
  // Flushes every output stream, as abort() need not do so.
  std::fflush(nullptr);
  std::abort();
}

std::vector<Breach> Breaches() {
  RuleBook& book = Book();
  std::lock_guard<std::mutex> g(book.mu);
  return book.breaches;
}

void ClearBreaches() {
  RuleBook& book = Book();
  std::lock_guard<std::mutex> g(book.mu);
  // Breaches already caught by live scopes stay with them.
  book.breaches.clear();
}

void SetBreachHook(std::function<void(const Breach&)> hook) {
  RuleBook& book = Book();
  std::lock_guard<std::mutex> g(book.mu);
  // An empty function brings DefaultHook back.
  book.hook = std::move(hook);
}

ExpectBreach::ExpectBreach(std::string rule) : state_(new State) {
  state_->rule = std::move(rule);
  RuleBook& book = Book();
  std::lock_guard<std::mutex> g(book.mu);
  // Listed only after its rule is set, since other threads may compare it from here on.
  book.expected.push_back(state_);
}

ExpectBreach::~ExpectBreach() {
  {
    RuleBook& book = Book();
    std::lock_guard<std::mutex> g(book.mu);
    // Searched by pointer rather than popped, so scopes may end in any order.
    for (auto it = book.expected.begin(); it != book.expected.end(); ++it) {
      if (*it == state_) {
        book.expected.erase(it);
        break;
      }
    }
  }
  // Reports reach the state only through the list and under the lock, so after the unlinking none
  // can still be using it.
  delete state_;
}

int ExpectBreach::count() const {
  std::lock_guard<std::mutex> g(Book().mu);
  return static_cast<int>(state_->caught.size());
}

std::vector<Breach> ExpectBreach::caught() const {
  std::lock_guard<std::mutex> g(Book().mu);
  return state_->caught;
}

}  // namespace tavmodel
