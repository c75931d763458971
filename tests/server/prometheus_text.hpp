// A strict reader of the Prometheus text exposition format (0.0.4), for the
// tests: it refuses what a scraper would refuse, and what the format's rules
// and conventions forbid (a sample before its # TYPE, a family split in two,
// a series twice, a counter not ending in _total, histogram buckets that are
// not cumulative or whose +Inf differs from _count). What it accepts it hands
// back as series ("name{label="value",...}" with the labels sorted) and their
// values.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kalvern::Tolmane::Testing {

// Parses everything in the constructor and keeps only the results. current_ tracks the family
// being read, and seen_ refuses a family opened twice. histogram_ gathers each histogram series by
// its labels without le, and is checked and cleared when the family closes.
class Prometheus_Text {
 public:
  // Throws std::invalid_argument naming the line and the fault.
  explicit Prometheus_Text(std::string_view text) {
    // Lines are numbered from 1 for the fault messages. Empty input has no lines and no family, so
    // it is accepted with no series.
    std::size_t number = 0;
    while (!text.empty()) {
      ++number;
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) Fail(number, "the last line has no line feed");
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      Read_Line(number, line);
    }
    // Closing the last family at the end checks its HELP, TYPE and histogram rules as well.
    Close_Family(number);
  }

  // The value of a series ("name" or "name{a=\"x\",b=\"y\"}", labels
  // sorted); throws when the text has no such series.
  double Value(const std::string& series) const {
    const auto found = values_.find(series);
    if (found == values_.end()) throw std::invalid_argument("no series " + series);
    return found->second;
  }
  const std::map<std::string, double>& Values() const { return values_; }
  // Family name -> its type.
  const std::map<std::string, std::string>& Types() const { return types_; }

 private:
  struct Family {
    std::string name;
    std::string type;
    bool help = false;
    bool samples = false;
  };

  [[noreturn]] static void Fail(std::size_t line, const std::string& fault) {
    throw std::invalid_argument("line " + std::to_string(line) + ": " + fault);
  }

  // Letters and underscore may appear anywhere. A colon is allowed only in metric names, and a
  // digit only after the first character.
  static bool Name_Char(char c, bool first, bool colon) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return letter || (colon && c == ':') || (!first && c >= '0' && c <= '9');
  }
  // A metric name (colons allowed) or label name at the start of `text`.
  static std::string Take_Name(std::string_view& text, bool colon) {
    std::size_t length = 0;
    while (length < text.size() && Name_Char(text[length], length == 0, colon)) ++length;
    std::string name(text.substr(0, length));
    text.remove_prefix(length);
    return name;
  }

  // The three special words are exact. strtod would also accept hex, infinity and nan spellings,
  // so any text containing x, p, i or n is refused. That turns away "0x10" and "inf" but keeps
  // "1e-05".
  static double Parse_Value(std::size_t number, std::string_view text) {
    if (text == "+Inf") return INFINITY;
    if (text == "-Inf") return -INFINITY;
    if (text == "NaN") return NAN;
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    const bool plain = copy.find_first_of("xXpPiInN") == std::string::npos;
    if (copy.empty() || end != copy.c_str() + copy.size() || !plain) {
      Fail(number, "not a value: \"" + copy + "\"");
    }
    return value;
  }

  void Read_Line(std::size_t number, std::string_view line) {
    if (line.empty()) Fail(number, "empty line");
    if (line.front() == '#') {
      Read_Comment(number, line);
    } else {
      Read_Sample(number, line);
    }
  }

  // Both prefixes are seven characters, hence the single remove_prefix. A name must be followed by
  // one blank, so "# TYPE a" with nothing after it fails as having no metric name.
  void Read_Comment(std::size_t number, std::string_view line) {
    const bool help = line.starts_with("# HELP ");
    const bool type = line.starts_with("# TYPE ");
    if (!help && !type) Fail(number, "a comment that is neither # HELP nor # TYPE");
    line.remove_prefix(7);
    const std::string name = Take_Name(line, true);
    if (name.empty() || line.empty() || line.front() != ' ') Fail(number, "no metric name");
    line.remove_prefix(1);
    // A new name closes the family before it. Returning to an earlier name fails in Open_Family,
    // which is how a split family is caught.
    if (name != current_.name) Open_Family(number, name);
    if (current_.samples) Fail(number, "# HELP or # TYPE after the samples of " + name);
    if (help) {
      if (current_.help) Fail(number, "a second # HELP for " + name);
      current_.help = true;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' &&
            (i + 1 == line.size() || (line[i + 1] != '\\' && line[i + 1] != 'n')))
          Fail(number, "a bad escape in the help of " + name);
        if (line[i] == '\\') ++i;
      }
    } else {
      if (!current_.type.empty()) Fail(number, "a second # TYPE for " + name);
      static const std::set<std::string, std::less<>> known = {"counter", "gauge", "histogram",
                                                               "summary", "untyped"};
      if (!known.contains(line)) Fail(number, "unknown type \"" + std::string(line) + "\"");
      current_.type = line;
      // Counters must end in _total; the type is recorded only once it passes.
      if (current_.type == "counter" && !name.ends_with("_total"))
        Fail(number, "counter " + name + " does not end in _total");
      types_[name] = current_.type;
    }
  }

  // The old family is validated before the new one replaces it. seen_ keeps every name ever
  // opened.
  void Open_Family(std::size_t number, const std::string& name) {
    Close_Family(number);
    if (!seen_.insert(name).second) Fail(number, "family " + name + " appears twice");
    current_ = Family{name, "", false, false};
  }

  // Outside a histogram the sample name must equal the family's. With no family open,
  // current_.name is empty, so the mismatch check reports the missing TYPE. A family with HELP but
  // no TYPE passes the name check and fails on the empty type.
  void Read_Sample(std::size_t number, std::string_view line) {
    const std::string name = Take_Name(line, true);
    if (name.empty()) Fail(number, "no metric name");
    std::string suffix;
    if (current_.type == "histogram") {
      for (const char* candidate : {"_bucket", "_sum", "_count"}) {
        if (name == current_.name + candidate) suffix = candidate;
      }
      if (suffix.empty()) Fail(number, name + " is not a sample of histogram " + current_.name);
    } else if (name != current_.name) {
      Fail(number, "sample " + name + " outside its family (no # TYPE before it)");
    }
    if (current_.type.empty()) Fail(number, "sample " + name + " before its # TYPE");
    current_.samples = true;

    std::map<std::string, std::string> labels;
    if (!line.empty() && line.front() == '{') {
      line.remove_prefix(1);
      while (!line.empty() && line.front() != '}') {
        const std::string label = Take_Name(line, false);
        if (label.empty() || !line.starts_with("=\"")) Fail(number, "a bad label");
        line.remove_prefix(2);
        std::string value;
        for (;;) {
          if (line.empty()) Fail(number, "an unterminated label value");
          const char c = line.front();
          line.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (line.empty()) Fail(number, "an unterminated escape");
            const char escaped = line.front();
            line.remove_prefix(1);
            if (escaped == 'n') {
              value += '\n';
            } else if (escaped == '\\' || escaped == '"') {
              value += escaped;
            } else {
              Fail(number, "a bad escape in a label value");
            }
          } else {
            value += c;
          }
        }
        if (!labels.emplace(label, value).second) Fail(number, "label " + label + " twice");
        if (line.starts_with(",")) line.remove_prefix(1);
      }
      if (line.empty()) Fail(number, "an unterminated label set");
      line.remove_prefix(1);
    }
    // Exactly one blank separates labels from value. Anything after a second blank must be a time
    // stamp made only of digits and minus signs.
    if (!line.starts_with(" ")) Fail(number, "no blank before the value");
    line.remove_prefix(1);
    const std::size_t blank = line.find(' ');
    const double value = Parse_Value(number, line.substr(0, blank));
    if (blank != std::string_view::npos) {
      const std::string_view stamp = line.substr(blank + 1);
      if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos)
        Fail(number, "a bad time stamp");
    }

    // The key lists the labels in sorted order, le included. others drops le, so
    // h_bucket{le="1",op="x"} and h_count{op="x"} share the histogram series keyed by {op="x"}.
    std::string key = name;
    std::map<std::string, std::string> others;  // the labels without le
    for (const auto& [label, text] : labels) {
      key += key.size() == name.size() ? '{' : ',';
      key += label + "=\"" + text + "\"";
      if (label != "le") others[label] = text;
    }
    if (!labels.empty()) key += "}";
    if (!values_.emplace(key, value).second) Fail(number, "series " + key + " twice");

    // The negated form !(value >= 0) would read the same; here NaN is checked on its own, since
    // NaN < 0 is false.
    if (current_.type == "counter" && (value < 0 || std::isnan(value)))
      Fail(number, "a counter below zero");
    if (current_.type == "histogram") Check_Histogram_Sample(number, suffix, labels, others, value);
  }

  // Buckets must come in strictly increasing le with counts that never fall. For example, le 1
  // with count 2 followed by +Inf with count 1 fails. A bucket after _count fails, and _sum or
  // _count carrying le fails.
  void Check_Histogram_Sample(std::size_t number, const std::string& suffix,
                              const std::map<std::string, std::string>& labels,
                              const std::map<std::string, std::string>& others, double value) {
    Series& series = histogram_[others];
    if (suffix == "_bucket") {
      const auto le = labels.find("le");
      if (le == labels.end()) Fail(number, "a bucket without le");
      const double bound = Parse_Value(number, le->second);
      if (series.count_seen) Fail(number, "a bucket after _count");
      if (!series.buckets.empty() &&
          (bound <= series.buckets.back().first || value < series.buckets.back().second))
        Fail(number, "buckets not in increasing le with cumulative counts");
      series.buckets.emplace_back(bound, value);
    } else {
      if (labels.contains("le")) Fail(number, suffix + " with an le label");
      if (suffix == "_count") {
        series.count_seen = true;
        series.count = value;
      } else {
        series.sum_seen = true;
      }
    }
  }

  // Does nothing before any family has opened. Each histogram series must end with an infinite
  // bound, have a _sum, and have a _count equal to its last bucket. Clearing histogram_ keeps the
  // next family's series apart.
  void Close_Family(std::size_t number) {
    if (current_.name.empty()) return;
    if (current_.type.empty()) Fail(number, "family " + current_.name + " has no # TYPE");
    if (!current_.help) Fail(number, "family " + current_.name + " has no # HELP");
    for (const auto& [labels, series] : histogram_) {
      if (series.buckets.empty() || !std::isinf(series.buckets.back().first))
        Fail(number, "histogram " + current_.name + " without its +Inf bucket");
      if (!series.sum_seen) Fail(number, "histogram " + current_.name + " without _sum");
      if (!series.count_seen || series.count != series.buckets.back().second)
        Fail(number, "histogram " + current_.name + ": _count differs from the +Inf bucket");
    }
    histogram_.clear();
  }

  struct Series {
    // The bound as parsed by Parse_Value, so "+Inf" is stored as infinity.
    std::vector<std::pair<double, double>> buckets;  // le, cumulative count
    bool count_seen = false;
    bool sum_seen = false;
    double count = 0;
  };

  Family current_;
  std::set<std::string> seen_;
  // Keyed by the label set without le, so one histogram family can hold several series.
  std::map<std::map<std::string, std::string>, Series> histogram_;
  // Keys are the sorted series text that Value looks up.
  std::map<std::string, double> values_;
  std::map<std::string, std::string> types_;
};

}  // namespace Kalvern::Tolmane::Testing
