// The driver's INF against the configuration code's keyword table: every
// keyword the driver reads is offered, but for its debugging settings, with
// the type and default the code applies and a range inside the one it
// accepts, and the INF offers nothing the driver does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/frame/adapter.h"
#include "driver/lifecycle/keywords.h"

namespace {

// INF section names, keys and value names don't depend on case, so both sides of a lookup or
// comparison go through here. The lambda takes an unsigned char because tolower is undefined for
// negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return (char)std::tolower(c); });
  return s;
}

// The carriage return is stripped too, since getline leaves it on lines that end in CRLF. A string
// of blanks gives "", decided before substr could be called with npos.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits on commas outside quotes; fields lose their quotes and blanks.
std::vector<std::string> Fields(const std::string& line) {
  // Starting with one field means that even an empty line gives one empty field, so callers may
  // read element 0 without a check.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  // Trimming comes after the quotes are dropped, so blanks just inside quotes are lost as well.
  for (std::string& f : out) f = Trim(f);
  return out;
}

// An INF as sections of lines, comments removed and %strings% substituted.
class Inf {
 public:
  // Works in two passes, because a line may use a %string% that is defined further down. The first
  // pass strips comments and files raw lines by section; then the strings are collected, and only
  // after that is each line substituted and stored.
  explicit Inf(const std::string& text) {
    std::istringstream in(text);
    std::string line, section;
    std::vector<std::pair<std::string, std::string>> raw;
    while (std::getline(in, line)) {
      bool quoted = false;
      for (size_t i = 0; i < line.size(); ++i) {
        // A semicolon inside quotes belongs to the value and must not start a comment.
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ';' && !quoted) {
          line.resize(i);
          break;
        }
      }
      line = Trim(line);
      if (line.empty()) continue;
      if (line.front() == '[' && line.back() == ']') {
        section = Lower(line.substr(1, line.size() - 2));
        // Creates the entry even if no line follows, so that Has finds an empty section. A section
        // that appears twice has its lines joined.
        sections_[section];
        continue;
      }
      raw.emplace_back(section, line);
    }
    for (const auto& [sec, l] : raw) {
      if (sec == "strings") {
        size_t eq = l.find('=');
        strings_[Lower(Trim(l.substr(0, eq)))] = Fields(l.substr(eq + 1))[0];
      }
    }
    for (const auto& [sec, l] : raw) sections_[sec].push_back(Substitute(l));
  }

  bool Has(const std::string& section) const {
    return sections_.count(Lower(section)) != 0;
  }
  // A missing section gives a shared empty list, so callers can loop over it without asking Has
  // first. The reference to a section that exists is good only as long as the Inf lives.
  const std::vector<std::string>& Lines(const std::string& section) const {
    static const std::vector<std::string> none;
    auto it = sections_.find(Lower(section));
    return it == sections_.end() ? none : it->second;
  }
  // The value of "Key = value" in a section, or "".
  std::string Directive(const std::string& section,
                        const std::string& key) const {
    // The first matching line decides. The value keeps its quotes and commas; callers that expect
    // a list pass it to Fields.
    for (const std::string& l : Lines(section)) {
      size_t eq = l.find('=');
      if (eq != std::string::npos && Lower(Trim(l.substr(0, eq))) == Lower(key))
        return Trim(l.substr(eq + 1));
    }
    return "";
  }

 private:
  // A name that [Strings] does not define stays as written, percent signs included. That is how
  // %12%, the number of a system directory, reaches the service check unchanged. Inserted text is
  // not searched again for names.
  std::string Substitute(const std::string& l) const {
    std::string out;
    for (size_t i = 0; i < l.size(); ++i) {
      size_t end = l[i] == '%' ? l.find('%', i + 1) : std::string::npos;
      auto it = end == std::string::npos
                    ? strings_.end()
                    : strings_.find(Lower(l.substr(i + 1, end - i - 1)));
      if (it != strings_.end()) {
        out += it->second;
        i = end;
      } else {
        out += l[i];
      }
    }
    return out;
  }
  std::map<std::string, std::vector<std::string>> sections_;
  std::map<std::string, std::string> strings_;
};

// One Ndi\params\<keyword> key: its values and its enum choices.
struct Param {
  std::map<std::string, std::string> values;  // lower-case value names
  std::set<std::string> choices;
  bool Has(const std::string& v) const { return values.count(v) != 0; }
  // Returns "" both for a value that is absent and for one that is empty; Has tells the two apart.
  std::string Get(const std::string& v) const {
    auto it = values.find(v);
    return it == values.end() ? "" : it->second;
  }
};

struct Package {
  std::string installSection;           // the DDInstall section for x64
  std::map<std::string, Param> params;  // by lower-case keyword
  // ReadPackage starts this list and Disagreements adds to it.
  std::vector<std::string> problems;
};

// Length counts bytes, hence the division, and the loop does not rely on a terminator. The cast
// suits plain ASCII names only.
std::string KeywordName(const TAVOMP_KEYWORD& k) {
  std::string name;
  for (USHORT i = 0; i < k.Name.Length / sizeof(WCHAR); ++i)
    name += (char)k.Name.Buffer[i];
  return name;
}

// The whole text must be a number in the given base: "12x" fails because only two characters are
// used, and stoull throws when there are no digits or the value is too large. After a false return
// *out may still have been written, as 12 in this example.
bool ParseNumber(const std::string& text, int base, unsigned long long* out) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    *out = std::stoull(text, &used, base);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

// Finds the x64 install section and collects the Ndi\params keys its AddReg
// sections write.
Package ReadPackage(const Inf& inf) {
  Package p;
  for (const std::string& l : inf.Lines("Manufacturer")) {
    // A line such as "%Mfg% = Models, NTamd64" gives "Models" and then its target platforms; the
    // models are in the section [Models.NTamd64].
    std::vector<std::string> f = Fields(l.substr(l.find('=') + 1));
    for (size_t i = 1; i < f.size(); ++i) {
      // Compares only the beginning, so a platform with an OS version after ntamd64 counts as
      // well.
      if (Lower(f[i]).rfind("ntamd64", 0) != 0) continue;
      for (const std::string& m : inf.Lines(f[0] + "." + f[i])) {
        std::string install = Fields(m.substr(m.find('=') + 1))[0];
        // The section decorated with .NTamd64 is preferred over the plain one. If the INF has
        // several x64 models, the last one read decides.
        p.installSection =
            inf.Has(install + ".NTamd64") ? install + ".NTamd64" : install;
      }
    }
  }
  if (p.installSection.empty()) {
    p.problems.push_back("no x64 model with an install section");
    return p;
  }
  for (const std::string& addReg :
       Fields(inf.Directive(p.installSection, "AddReg"))) {
    for (const std::string& l : inf.Lines(addReg)) {
      // The fields are root, subkey, value name, flags and value, so "HKR, Ndi\params\X, Default,
      // 0, "1"" stores "1" as the default of x.
      std::vector<std::string> f = Fields(l);
      std::string key = Lower(f.size() > 1 ? f[1] : "");
      const std::string prefix = "ndi\\params\\";
      if (Lower(f[0]) != "hkr" || key.rfind(prefix, 0) != 0) continue;
      std::string rest = key.substr(prefix.size());
      std::string value = f.size() > 4 ? f[4] : "";
      size_t slash = rest.find('\\');
      if (slash == std::string::npos) {
        // Any line directly under the keyword's key creates its entry, so the keyword then counts
        // as offered even if most of its values are missing.
        p.params[rest].values[Lower(f.size() > 2 ? f[2] : "")] = value;
      } else if (rest.substr(slash + 1) == "enum") {
        // Under the enum subkey the value's name is the choice and its data only the text shown,
        // so the name is what gets collected.
        p.params[rest.substr(0, slash)].choices.insert(f[2]);
      }
    }
  }
  return p;
}

// Everything on which the INF and the keyword table disagree.
std::vector<std::string> Disagreements(const std::string& infText) {
  Inf inf(infText);
  Package p = ReadPackage(inf);
  // A reference into the package, so that trouble finding the install section is reported together
  // with the keyword differences.
  std::vector<std::string>& bad = p.problems;
  std::set<std::string> read;
  for (const TAVOMP_KEYWORD& k : TAVOMP_Keywords) {
    const std::string name = KeywordName(k);
    const std::string key = Lower(name);
    // Recorded before the checks that skip a keyword, so that one that must not be offered is
    // reported for that reason and not a second time as never read.
    read.insert(key);
    auto it = p.params.find(key);
    if (k.SetBySystem || k.NotOffered) {
      if (it != p.params.end())
        bad.push_back(name + (k.SetBySystem
                                  ? ": set by the system, not offered"
                                  : ": a debugging setting, not offered"));
      continue;
    }
    if (it == p.params.end()) {
      bad.push_back(name + ": read by the driver, missing from the INF");
      continue;
    }
    const Param& param = it->second;
    // Records a difference and goes on, so that one run lists them all. Case is ignored.
    auto expect = [&](const std::string& what, const std::string& got,
                      const std::string& want) {
      if (Lower(got) != Lower(want))
        bad.push_back(name + ": " + what + " is '" + got +
                      "', the driver's is '" + want + "'");
    };
    if (param.Get("paramdesc").empty()) bad.push_back(name + ": no ParamDesc");
    const bool optional = param.Get("optional") == "1";
    switch (k.Rule) {
      case TavoKeywordAddress:
        expect("Type", param.Get("type"), "edit");
        expect("LimitText", param.Get("limittext"), "12");  // 6 bytes
        expect("Optional", param.Get("optional"), "1");
        break;
      case TavoKeywordBoolean:
        expect("Type", param.Get("type"), "enum");
        if (param.choices != std::set<std::string>{"0", "1"})
          bad.push_back(name + ": a boolean offers other choices than 0 and 1");
        expect("Default", param.Get("default"), std::to_string(k.Default));
        break;
      case TavoKeywordNumber: {
        // The INF writes min, max and default in the base it names, so they must be parsed in the
        // same one: "10" is 16 for a hex keyword.
        const int base = k.Type == NdisParameterHexInteger ? 16 : 10;
        expect("Type", param.Get("type"), "dword");
        expect("Base", param.Get("base"), std::to_string(base));
        // A value that is missing or not a number is reported here, and the comparisons below
        // still run with what was parsed, 0 if nothing was. One bad value can therefore give more
        // than one line.
        auto number = [&](const std::string& what) {
          unsigned long long got = 0;
          if (!ParseNumber(param.Get(what), base, &got)) {
            bad.push_back(name + ": " + what + " '" + param.Get(what) +
                          "' is no number in base " + std::to_string(base));
          }
          return got;
        };
        // The page lets a person type only what the driver takes.
        const unsigned long long min = number("min");
        const unsigned long long max = number("max");
        // The INF may offer less than the driver accepts but not more.
        if (min < k.Min || max > k.Max || min > max)
          bad.push_back(name + ": offers " + param.Get("min") + " to " +
                        param.Get("max") + ", the driver takes " +
                        std::to_string(k.Min) + " to " +
                        std::to_string(k.Max) + " (base " +
                        std::to_string(base) + ")");
        if (k.HasDefault) {
          const unsigned long long def = number("default");
          if (def != k.Default)
            bad.push_back(name + ": default is '" + param.Get("default") +
                          "', the driver's is " + std::to_string(k.Default) +
                          " (base " + std::to_string(base) + ")");
          // Checks the driver's own default against the range in the INF. With Max lowered to 32,
          // as one of the drifts does, a default of 64 could no longer be entered on the page.
          if (k.Default < min || k.Default > max)
            bad.push_back(name + ": the default lies outside the range");
        } else if (param.Has("default")) {
          bad.push_back(name + ": a default the driver does not have");
        }
        break;
      }
      case TavoKeywordText:
        bad.push_back(name + ": a text keyword offered to the user");
        break;
    }
    // The two must be opposites: a keyword with a default always has a value, while one without
    // must be allowed to stay absent. Equal flags are wrong either way.
    if (k.HasDefault == optional)
      bad.push_back(name +
                    (k.HasDefault
                         ? ": optional, but the driver has a default"
                         : ": absent is meaningful, so it must be optional"));
  }
  // The other direction, from the INF to the table. A misspelt key shows up twice: here as never
  // read, and above as a keyword missing from the INF.
  for (const auto& [key, param] : p.params) {
    if (read.count(key) == 0)
      bad.push_back(key + ": offered, but the driver never reads it");
  }
  return bad;
}

// A file that can't be opened gives an empty string, which is why the comparison test asserts that
// the text is not empty before using it.
std::string ReadInf() {
  std::ifstream in(TAV_DRIVER_INF);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

TEST(DriverInf, OffersEveryKeywordTheDriverReadsAsTheDriverAppliesIt) {
  std::string text = ReadInf();
  ASSERT_FALSE(text.empty()) << TAV_DRIVER_INF;
  std::vector<std::string> bad = Disagreements(text);
  EXPECT_TRUE(bad.empty()) << Join(bad);
}

TEST(DriverInf, InstallsANetAdapterWithTheDriverAsItsService) {
  Inf inf(ReadInf());
  EXPECT_EQ(Lower(inf.Directive("Version", "Class")), "net");
  EXPECT_EQ(Lower(inf.Directive("Version", "ClassGUID")),
            "{4d36e972-e325-11ce-bfc1-08002be10318}");
  Package p = ReadPackage(inf);
  ASSERT_TRUE(p.problems.empty()) << Join(p.problems);
  // AddService names the service, its flags and the section that describes it, in that order.
  std::vector<std::string> service =
      Fields(inf.Directive(p.installSection + ".Services", "AddService"));
  ASSERT_EQ(service.size(), 3u);
  EXPECT_EQ(service[1], "2");  // the device's function driver
  // 1 is SERVICE_KERNEL_DRIVER.
  EXPECT_EQ(inf.Directive(service[2], "ServiceType"), "1");
  EXPECT_EQ(Lower(inf.Directive(service[2], "ServiceBinary")),
            "%12%\\tavondis.sys");
  // NDIS finds the miniport under the same service name.
  bool named = false;
  for (const std::string& addReg :
       Fields(inf.Directive(p.installSection, "AddReg")))
    for (const std::string& l : inf.Lines(addReg)) {
      std::vector<std::string> f = Fields(l);
      if (f.size() > 4 && Lower(f[1]) == "ndi" && Lower(f[2]) == "service")
        named = named || f[4] == service[0];
    }
  EXPECT_TRUE(named) << "Ndi\\Service does not name " << service[0];
  // Interface type 6 is Ethernet, and medium 0 below is NdisMedium802_3.
  EXPECT_EQ(inf.Directive(p.installSection, "*IfType"), "6");
  EXPECT_EQ(inf.Directive(p.installSection, "*MediaType"), "0");
  // What the driver reports in its general attributes.
  EXPECT_EQ(inf.Directive(p.installSection, "*PhysicalMediaType"),
            std::to_string(TAVOMP_PHYSICAL_MEDIUM));
}

// A network adapter is Plug and Play: every device the INF installs is kept
// out of the manual selection list.
TEST(DriverInf, ExcludesEveryDeviceItInstallsFromSelection) {
  Inf inf(ReadInf());
  std::set<std::string> excluded;
  for (const std::string& l : inf.Lines("ControlFlags")) {
    size_t eq = l.find('=');
    if (eq == std::string::npos ||
        Lower(Trim(l.substr(0, eq))) != "excludefromselect")
      continue;
    for (const std::string& id : Fields(l.substr(eq + 1)))
      excluded.insert(Lower(id));
  }
  // Counts the IDs looked at, so that the test can't pass merely because the loops found no
  // device.
  int devices = 0;
  for (const std::string& l : inf.Lines("Manufacturer")) {
    std::vector<std::string> f = Fields(l.substr(l.find('=') + 1));
    // Goes through all platforms on the line, not just x64 as ReadPackage does.
    for (size_t i = 1; i < f.size(); ++i)
      for (const std::string& m : inf.Lines(f[0] + "." + f[i])) {
        std::vector<std::string> ids = Fields(m.substr(m.find('=') + 1));
        // Field 0 is the install section; the hardware and compatible IDs follow it.
        for (size_t id = 1; id < ids.size(); ++id) {
          ++devices;
          EXPECT_TRUE(excluded.count("*") || excluded.count(Lower(ids[id])))
              << ids[id] << " is offered for manual selection";
        }
      }
  }
  EXPECT_GT(devices, 0);
}

// The comparison notices each way the two can drift apart.
struct Drift {
  // The from text must match the INF to the last blank, so realigning a line there means changing
  // it here too.
  const char* what;
  const char* from;
  const char* to;
  const char* reported;  // the keyword the report must name
};

const Drift kDrifts[] = {
    {"default changed", "ConnectionSpeed, Default,   0, \"10000000\"",
     "ConnectionSpeed, Default,   0, \"100000000\"", "ConnectionSpeed"},
    {"range widened to the value the driver ignores",
     "NumTxTransportBuffers, Min,       0, \"1\"",
     "NumTxTransportBuffers, Min,       0, \"0\"", "NumTxTransportBuffers"},
    {"hex keyword shown in decimal",
     "DriverRARPIpAddress, Base,      0, \"16\"",
     "DriverRARPIpAddress, Base,      0, \"10\"", "DriverRARPIpAddress"},
    {"keyword left out", "Ndi\\params\\ConnectFilter,",
     "Ndi\\params\\ConnectFiltre,", "ConnectFilter"},
    {"boolean default flipped", "InitiallyConnected,      Default,   0, \"1\"",
     "InitiallyConnected,      Default,   0, \"0\"", "InitiallyConnected"},
    {"debugging setting offered", "Ndi\\params\\ConnectFilter,",
     "Ndi\\params\\TAVOUSB_DebugLevel,", "TAVOUSB_DebugLevel"},
    {"default outside the range offered",
     "NumTxTransportBuffers, Max,       0, \"1024\"",
     "NumTxTransportBuffers, Max,       0, \"32\"", "NumTxTransportBuffers"},
};

class DriverInfDrift : public testing::TestWithParam<Drift> {};

// Applies one edit to a copy of the INF's text and expects the comparison to name the keyword. The
// assertion on the first find matters: without it, a from text that no longer occurs would leave
// the INF unchanged.
TEST_P(DriverInfDrift, IsReportedByKeyword) {
  const Drift& d = GetParam();
  std::string text = ReadInf();
  size_t at = text.find(d.from);
  ASSERT_NE(at, std::string::npos) << d.from;
  // Every occurrence: a keyword's lines share its key.
  while (at != std::string::npos) {
    text.replace(at, std::strlen(d.from), d.to);
    // The search goes on behind the inserted text, so a replacement that contains the original
    // can't be replaced again and loop forever.
    at = text.find(d.from, at + std::strlen(d.to));
  }
  std::vector<std::string> bad = Disagreements(text);
  bool named = std::any_of(bad.begin(), bad.end(), [&](const std::string& b) {
    // Reports on keywords in the table begin with the name as the driver spells it, so a match at
    // position 0 is required; a mention later in a message does not count.
    return b.rfind(d.reported, 0) == 0;
  });
  EXPECT_TRUE(named) << d.what << "\n" << Join(bad);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverInfDrift, testing::ValuesIn(kDrifts),
                         [](const testing::TestParamInfo<Drift>& info) {
                           // GoogleTest allows only letters, digits and underscores in a name, so
                           // "default changed" becomes default_changed.
                           std::string n;
                           for (const char* c = info.param.what; *c; ++c)
                             n += std::isalnum((unsigned char)*c) ? *c : '_';
                           return n;
                         });

}  // namespace
