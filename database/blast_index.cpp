#include "blast_index.hpp"

#include <cmath>
#include <nanoflann.hpp>

namespace Kalvern::Database {

std::array<double, 3> Sphere_Point(const Blast_Point& point) {
  const double lat = static_cast<double>(point.Lat);
  const double lon = static_cast<double>(point.Lon);
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// A k-d tree over the vectors of the points standing when it was built.
struct Blast_Index::Tree {
  struct Cloud {
    std::vector<std::array<double, 3>> vectors;
    std::size_t kdtree_get_point_count() const { return vectors.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dimension) const {
      return vectors[i][dimension];
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
      return false;
    }
  };
  using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>,
                                                    Cloud, 3, std::uint32_t>;

  // Collects the ids of the points within a squared chord distance.
  struct Within {
    double radius;
    const std::vector<std::uint32_t>& ids;
    std::vector<std::uint32_t>& found;
    std::size_t size() const { return found.size(); }
    bool full() const { return true; }
    double worstDist() const { return radius; }
    bool addPoint(double distance, std::uint32_t i) {
      if (distance <= radius) found.push_back(ids[i]);
      return true;
    }
  };

  Cloud cloud;
  std::vector<std::uint32_t> ids;  // the point id of each vector
  std::unique_ptr<Index> index;    // none when no point stands
};

Blast_Index::Blast_Index(std::vector<Blast_Point> points)
    : points_(std::move(points)), standing_(points_.size(), 1), tree_(std::make_unique<Tree>()) {
  Build();
}

Blast_Index::~Blast_Index() = default;

void Blast_Index::Build() {
  Tree& tree = *tree_;
  tree.index.reset();
  tree.ids.clear();
  tree.cloud.vectors.clear();
  for (std::size_t id = 0; id < points_.size(); ++id) {
    if (!standing_[id]) continue;
    tree.ids.push_back(static_cast<std::uint32_t>(id));
    tree.cloud.vectors.push_back(Sphere_Point(points_[id]));
  }
  tree.ids.shrink_to_fit();
  tree.cloud.vectors.shrink_to_fit();
  if (!tree.ids.empty()) {
    tree.index =
        std::make_unique<Tree::Index>(3, tree.cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  }
  wasted_ = 0;
}

void Blast_Index::Candidates(const Blast_Threshold& blast) {
  found_.clear();
  const Tree& tree = *tree_;
  const float least_sum = blast.Least_Sum();
  if (!tree.index || least_sum > 1.0F) return;  // a negative radius reaches nothing
  const double least_dot = Least_Dot(least_sum);
  if (!(least_dot > 0.0)) {
    // Half the sphere or more (a NaN radius: all of it): every point is a
    // candidate, and going through them costs less than a search.
    found_ = tree.ids;
  } else {
    // |u - c|^2 = 2 - 2 u·c for unit vectors; the slack covers the rounding
    // of the distances in double, far below the margin.
    const double radius = 2.0 - 2.0 * least_dot + 1e-9;
    const std::array<double, 3> center = Sphere_Point(blast.Center());
    Tree::Within within{radius, tree.ids, found_};
    tree.index->radiusSearchCustomCallback(center.data(), within,
                                           nanoflann::SearchParams(32, 0.0F, false));
  }
  seen_ += found_.size();
}

void Blast_Index::Tidy() {
  // Rebuilding costs about as much as meeting every point of the tree a few
  // times, so it waits until the taken-out points met have cost that much.
  if (wasted_ > 4 * tree_->ids.size() + 4096) Build();
}

}  // namespace Kalvern::Database
