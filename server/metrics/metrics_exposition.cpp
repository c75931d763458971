/*
 * Turns metric families into Prometheus exposition text, and expands a histogram reading into
 * bucket, sum and count samples. Format_Exposition walks the families in the given order: a HELP
 * line, a TYPE line, then one line per sample. Help texts and label values go through
 * Append_Escaped, and numbers through Append_Value. Add_Histogram_Samples only appends samples to
 * a family; no text exists until that family is formatted.
 */
#include "server/metrics/metrics_exposition.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace Kalvern::Tolmane {
namespace {

// Gives the word for the TYPE line; "untyped" is reached only for a value outside the three
// enumerators.
std::string_view Type_Name(Metric_Type type) {
  switch (type) {
    case Metric_Type::Counter:
      return "counter";
    case Metric_Type::Gauge:
      return "gauge";
    case Metric_Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

// Help texts escape backslash and line feed; label values also the quote.
void Append_Escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void Append_Value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[64];
    // Whole numbers that a 64-bit integer holds exactly are written as such
    // (a counter reads 1234567, not 1.234567e+06); others in the shortest
    // form that reads back exactly, with an exponent only below 0.0001.
    const bool whole = value == std::trunc(value) && std::fabs(value) < 9.2e18;
    const auto written =
        whole ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value))
              : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
    // The result's ptr marks where the written characters end; 64 bytes hold any 64-bit integer
    // and any shortest general-form double.
    out.append(buffer, written.ptr);
  }
}

}  // namespace

std::string Format_Exposition(const std::vector<Metric_Family>& families) {
  std::string out;
  for (const Metric_Family& family : families) {
    out += "# HELP ";
    out += family.Name;
    out += ' ';
    Append_Escaped(out, family.Help, false);
    out += "\n# TYPE ";
    out += family.Name;
    out += ' ';
    out += Type_Name(family.Type);
    out += '\n';
    for (const Metric_Sample& sample : family.Samples) {
      out += family.Name;
      out += sample.Suffix;
      // A sample without labels gets no braces, e.g. "tolmane_sessions 3".
      if (!sample.Labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.Labels.size(); ++i) {
          if (i > 0) out += ',';
          out += sample.Labels[i].Name;
          out += "=\"";
          Append_Escaped(out, sample.Labels[i].Value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      Append_Value(out, sample.Value);
      out += '\n';
    }
  }
  return out;
}

void Add_Histogram_Samples(Metric_Family& family, const std::vector<Metric_Label>& labels,
                           const Duration_Histogram::Reading& reading) {
  const auto& bounds = Duration_Histogram::Bounds;
  // An index at or past the end of Bounds gets le="+Inf", so one more cumulative count than there
  // are bounds yields the closing bucket.
  for (std::size_t i = 0; i < reading.Cumulative.size(); ++i) {
    // Each bucket copies the caller's labels, so le always comes after them.
    std::vector<Metric_Label> with_bound = labels;
    std::string bound;
    if (i < bounds.size()) {
      Append_Value(bound, bounds[i]);
    } else {
      bound = "+Inf";
    }
    with_bound.push_back({"le", std::move(bound)});
    family.Samples.push_back(
        {"_bucket", std::move(with_bound), static_cast<double>(reading.Cumulative[i])});
  }
  family.Samples.push_back({"_sum", labels, reading.Sum_Seconds});
  // _sum and _count carry only the caller's labels, with no le.
  family.Samples.push_back({"_count", labels, static_cast<double>(reading.Count())});
}

}  // namespace Kalvern::Tolmane
