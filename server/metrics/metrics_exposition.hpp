// The Prometheus text exposition format (version 0.0.4): metric families as
// plain data, and the text a scraper reads. Formatting is a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/metric_instruments.hpp"

namespace Kalvern::Tolmane {

enum class Metric_Type { Counter, Gauge, Histogram };

struct Metric_Label {
  std::string Name;
  std::string Value;
};

// One line of a family: the family's name followed by `Suffix` ("" for
// counters and gauges; "_bucket", "_sum" or "_count" for histograms).
struct Metric_Sample {
  std::string Suffix;
  std::vector<Metric_Label> Labels;
  double Value = 0.0;
};

struct Metric_Family {
  std::string Name;  // counters end in _total
  std::string Help;
  Metric_Type Type = Metric_Type::Gauge;
  std::vector<Metric_Sample> Samples;
};

// The content type a scraper expects for Format_Exposition's text.
inline constexpr std::string_view Exposition_Content_Type =
    "text/plain; version=0.0.4; charset=utf-8";

// The families in order, each as its # HELP and # TYPE lines followed by its
// samples; every line ends in a line feed. Label values and help texts are
// escaped; whole numbers are written without exponent or point, others in
// their shortest exact form, infinities as +Inf/-Inf.
std::string Format_Exposition(const std::vector<Metric_Family>& families);

// The samples of one histogram reading: a _bucket per bound and +Inf (label
// le), _sum and _count, each carrying `labels` first.
void Add_Histogram_Samples(Metric_Family& family, const std::vector<Metric_Label>& labels,
                           const Duration_Histogram::Reading& reading);

}  // namespace Kalvern::Tolmane
