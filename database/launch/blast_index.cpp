#include "database/launch/blast_index.hpp"

#include <algorithm>
#include <cmath>
#include <nanoflann.hpp>
#include <utility>

namespace Kalvern::Database {

// A k-d tree over the vectors of the points standing when it was built.
struct Blast_Index::Tree {
  // The standing points' vectors, read through their places rather than
  // copied.
  struct Cloud {
    const std::vector<Stored_Vector>* vectors = nullptr;
    const std::vector<std::uint32_t>* places = nullptr;
    std::size_t kdtree_get_point_count() const { return places->size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dimension) const {
      return (*vectors)[(*places)[i]][dimension];
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
      return false;
    }
  };
  using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>,
                                                    Cloud, 3, std::uint32_t>;

  // Collects the ids of the points within a squared chord distance.
  struct Within {
    float radius;
    float sure;  // Sure_Chord, in the float distances' terms
    const std::vector<std::uint32_t>& places;
    std::vector<std::uint32_t>& found;
    std::size_t size() const { return found.size(); }
    bool full() const { return true; }
    float worstDist() const { return radius; }
    bool addPoint(float distance, std::uint32_t i) {
      if (distance <= sure) {
        found.push_back(places[i] | Sure);
      } else if (distance <= radius) {
        found.push_back(places[i]);
      }
      return true;
    }
  };

  Cloud cloud;
  std::vector<std::uint32_t> places;  // the place of each vector in the index's lists
  std::unique_ptr<Index> index;       // none when no point stands
};

namespace {

// Points per leaf of the trees. Larger leaves make the tree shallower and
// its search cheaper where blasts reach many points (a launch that destroys
// tens of thousands of missiles takes about a tenth less time with 32 than
// with 16), and cost little where they reach few.
constexpr std::size_t Leaf_Size = 32;

// The three coordinates' bits interleaved (a Z-order curve), 10 bits each:
// vectors close on the sphere mostly get close codes.
std::uint32_t Z_Order(const std::array<float, 3>& vector) {
  std::uint32_t code = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const auto cell =
        static_cast<std::uint32_t>(std::clamp((vector[axis] + 1.0) * 512.0, 0.0, 1023.0));
    for (int bit = 0; bit < 10; ++bit) code |= ((cell >> bit) & 1U) << (3 * bit + axis);
  }
  return code;
}

}  // namespace

Blast_Index::Blast_Index(const std::vector<Blast_Point>& points, std::size_t blasts, Search search)
    : tree_(std::make_unique<Tree>()) {
  if (points.size() >= Sure) throw Range_Error("blast index full");  // places keep a bit for Sure
  // Building the tree costs about as much as 50 blast tests per point, also
  // in a small world: a launch of a few missiles among a few hundred WOPRs
  // spent most of its time building it.
  searched_ = search == Search::Always || blasts > 48;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order(points.size());  // code, id
  std::vector<Stored_Vector> vectors(searched_ ? points.size() : 0);
  for (std::size_t id = 0; id < points.size(); ++id) {
    std::uint32_t code = 0;
    if (searched_) {
      const std::array<double, 3> exact = Sphere_Point(points[id]);
      for (int axis = 0; axis < 3; ++axis) vectors[id][axis] = static_cast<float>(exact[axis]);
      code = Z_Order(vectors[id]);
    }
    order[id] = {code, static_cast<std::uint32_t>(id)};
  }
  if (searched_) std::sort(order.begin(), order.end());
  points_.reserve(points.size());
  vectors_.reserve(vectors.size());
  order_.reserve(points.size());
  for (const auto& [code, id] : order) {
    points_.push_back(points[id]);
    if (searched_) vectors_.push_back(vectors[id]);
    order_.push_back(id);
  }
  standing_.assign(points_.size(), 1);
  standing_count_ = points_.size();
  Build();
}

Blast_Index::~Blast_Index() = default;

void Blast_Index::Build() {
  Tree& tree = *tree_;
  tree.index.reset();
  tree.places.clear();
  for (std::size_t place = 0; place < points_.size(); ++place) {
    if (standing_[place]) tree.places.push_back(static_cast<std::uint32_t>(place));
  }
  tree.places.shrink_to_fit();
  tree.cloud.vectors = &vectors_;
  tree.cloud.places = &tree.places;
  if (searched_ && !tree.places.empty()) {
    tree.index = std::make_unique<Tree::Index>(
        3, tree.cloud, nanoflann::KDTreeSingleIndexAdaptorParams(Leaf_Size));
  }
  wasted_ = 0;
  stale_ = false;
}

void Blast_Index::Stand_Again(std::uint32_t place) {
  if (standing_[place]) return;
  standing_[place] = 1;
  ++standing_count_;
  // Build lists the places in order.
  const std::vector<std::uint32_t>& places = tree_->places;
  if (!std::binary_search(places.begin(), places.end(), place)) stale_ = true;
}

void Blast_Index::Candidates(const Blast_Threshold& blast) {
  if (stale_) Build();
  found_.clear();
  const Tree& tree = *tree_;
  const float least_sum = blast.Least_Sum();
  if (tree.places.empty() || least_sum > 1.0F) return;  // a negative radius reaches nothing
  const double least_dot = Least_Dot(least_sum);
  if (!tree.index || !(least_dot > -1.0)) {
    // The cap is the whole sphere (a NaN radius, or one near 188.5 or more):
    // every point is a candidate, and going through them costs less than a
    // search. Smaller caps are searched however large, so that a blast's
    // candidates are the points it reaches and those within the margin of
    // its edge, never the points far outside.
    found_ = tree.places;
  } else {
    // |u - c|^2 = 2 - 2 u·c for unit vectors. The vectors are stored and
    // compared in float: rounding each coordinate (2^-24 of at most 1) moves
    // a dot product by less than 4e-7, and the float squared distances (at
    // most 4, four roundings) by less than 1e-6; the slack of 1e-5 on the
    // squared distance covers both with room, far inside the margin's spare
    // 8e-5 of Sum_Produit.
    const auto radius = static_cast<float>(2.0 - 2.0 * least_dot + 1e-5);
    const std::array<double, 3>& exact = blast.Center_Vector();
    const std::array<float, 3> center = {static_cast<float>(exact[0]), static_cast<float>(exact[1]),
                                         static_cast<float>(exact[2])};
    // The slack inside Sure_Chord covers the same roundings the other way.
    const auto sure = static_cast<float>(Sure_Chord(least_sum));
    Tree::Within within{radius, sure, tree.places, found_};
    tree.index->radiusSearchCustomCallback(center.data(), within,
                                           nanoflann::SearchParams(32, 0.0F, false));
  }
}

void Blast_Index::Tidy() {
  // Rebuilding goes through every point and builds the tree over those
  // standing, which costs about as much as meeting each of those a few
  // times; so it waits until the taken-out points met have cost that much.
  // Large blasts that take out most of the points early make the later ones
  // meet them again and again: the tree is then rebuilt soon, and small.
  if (wasted_ > 4 * standing_count_ + points_.size() / 8 + 4096) Build();
}

}  // namespace Kalvern::Database
