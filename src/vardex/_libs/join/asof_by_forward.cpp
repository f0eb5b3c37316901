// asof_join_forward_on_X_by_Y for every pair of key type and group-key type:
// the table of asof_by_scans.hpp's frame scanning downward.
#include "asof_by_scans.hpp"

namespace vardex::join {

namespace grouped {
namespace {

constexpr auto forward_table =
    pair_table<grouped_implementation, direction_of<false>::pick>(asof_key_types{}, by_key_types{});

}  // namespace
}  // namespace grouped

const grouped_implementation *const grouped_forward_implementations = grouped::forward_table.data();

}  // namespace vardex::join
