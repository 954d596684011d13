/*
 * Orders the nodes of a mesh so that nodes sharing an element get close numbers, and measures the
 * result. reverse_cuthill_mckee builds the neighbour lists with node_graph, picks a start node at
 * the rim of each connected component with farthest, numbers the component breadth first and
 * reverses that stretch. bandwidth takes any such order and returns the widest spread within one
 * element.
 */
#include "pre/renumber.hpp"

#include <algorithm>
#include <queue>

namespace keldron::pre {

namespace {

// Every pair of corners is linked, the diagonals of a quadrilateral included. Elements with a
// common edge add the same pair twice, so each list is sorted and made unique; its size is then
// the true number of neighbours, which the ordering compares.
std::vector<std::vector<std::size_t>> node_graph(const Mesh& mesh) {
  std::vector<std::vector<std::size_t>> adj(mesh.x.size());
  for (const Mesh::Element& e : mesh.elements)
    for (int a = 0; a < e.corners; ++a)
      for (int b = 0; b < e.corners; ++b)
        if (a != b) adj[e.v[static_cast<std::size_t>(a)]].push_back(e.v[static_cast<std::size_t>(b)]);
  for (auto& list : adj) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return adj;
}

// Breadth-first levels from `start` within the nodes not yet `done`; the last node reached and the
// depth, for the search of a pseudo-peripheral start node.
std::pair<std::size_t, std::size_t> farthest(const std::vector<std::vector<std::size_t>>& adj, std::size_t start) {
  // The largest size_t marks a node not reached yet. Nodes of other components keep it, as the
  // search follows edges only.
  std::vector<std::size_t> level(adj.size(), static_cast<std::size_t>(-1));
  std::queue<std::size_t> q;
  q.push(start);
  level[start] = 0;
  std::size_t last = start;
  while (!q.empty()) {
    const std::size_t n = q.front();
    q.pop();
    // Of the nodes of the deepest level, the one of fewest neighbours.
    if (level[n] > level[last] || (level[n] == level[last] && adj[n].size() < adj[last].size())) last = n;
    for (std::size_t m : adj[n])
      if (level[m] == static_cast<std::size_t>(-1)) {
        level[m] = level[n] + 1;
        q.push(m);
      }
  }
  return {last, level[last]};
}

}  // namespace

std::vector<std::size_t> reverse_cuthill_mckee(const Mesh& mesh) {
  const auto adj = node_graph(mesh);
  const std::size_t n = adj.size();
  std::vector<char> done(n, 0);
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t seed = 0; seed < n; ++seed) {
    // Nodes without neighbours are left for the loop at the end.
    if (done[seed] || adj[seed].empty()) continue;
    // A pseudo-peripheral node of this component: walk to the farthest node while the depth grows.
    std::size_t start = seed, depth = 0;
    // The first pass always moves the start. With depths of 2, 4 and 4, the third pass brings no
    // gain and the start found by the second stays. The limit of 8 bounds the work.
    for (int pass = 0; pass < 8; ++pass) {
      const auto [far, d] = farthest(adj, start);
      if (pass > 0 && d <= depth) break;
      start = far;
      depth = d;
    }
    const std::size_t first = order.size();
    order.push_back(start);
    done[start] = 1;
    // `order` is also the queue: the loop reaches the nodes it appends itself and ends when the
    // component is used up.
    for (std::size_t k = first; k < order.size(); ++k) {
      std::vector<std::size_t> next;
      for (std::size_t m : adj[order[k]])
        if (!done[m]) {
          // Marked when found, not when visited, so a node next to two others is not queued twice.
          done[m] = 1;
          next.push_back(m);
        }
      // Fewest neighbours first; the index breaks ties, which makes the order repeatable.
      std::sort(next.begin(), next.end(), [&](std::size_t a, std::size_t b) {
        return adj[a].size() != adj[b].size() ? adj[a].size() < adj[b].size() : a < b;
      });
      order.insert(order.end(), next.begin(), next.end());
    }
    // Reverses this component alone, so the ones before it keep their numbers.
    std::reverse(order.begin() + static_cast<std::ptrdiff_t>(first), order.end());
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!done[i]) order.push_back(i);
  return order;
}

// `order` must hold every node index once, since it is inverted here to give each node its number.
// An element with numbers 4, 9 and 6 contributes 5.
std::size_t bandwidth(const Mesh& mesh, const std::vector<std::size_t>& order) {
  std::vector<std::size_t> number(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) number[order[k]] = k;
  std::size_t bw = 0;
  for (const Mesh::Element& e : mesh.elements) {
    std::size_t lo = number[e.v[0]], hi = lo;
    for (int j = 1; j < e.corners; ++j) {
      lo = std::min(lo, number[e.v[static_cast<std::size_t>(j)]]);
      hi = std::max(hi, number[e.v[static_cast<std::size_t>(j)]]);
    }
    bw = std::max(bw, hi - lo);
  }
  return bw;
}

}  // namespace keldron::pre
