// Node numbering for locality: reverse Cuthill-McKee over the node graph of the elements, so that
// the coupled nodes of every matrix row lie close together.
#pragma once

#include <cstddef>
#include <vector>

#include "pre/mesh.hpp"

namespace keldron::pre {

// order[k] is the node index that gets number k + 1. Nodes of no element come last, in index order.
std::vector<std::size_t> reverse_cuthill_mckee(const Mesh& mesh);

// Largest difference of node numbers within one element under `order` (the half bandwidth).
std::size_t bandwidth(const Mesh& mesh, const std::vector<std::size_t>& order);

}  // namespace keldron::pre
