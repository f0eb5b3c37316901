// asof_join_backward_on_X_by_Y for every pair of key type and group-key type:
// the table of asof_by_scans.hpp's frame scanning upward, and the names the
// grouped joins' tables are called by.
#include "asof_by_scans.hpp"

namespace vardex::join {

namespace grouped {
namespace {

constexpr auto backward_table =
    pair_table<grouped_implementation, direction_of<true>::pick>(asof_key_types{}, by_key_types{});

}  // namespace
}  // namespace grouped

const grouped_implementation *const grouped_backward_implementations =
    grouped::backward_table.data();

int intern_grouped_names() noexcept {
    return intern_names(
        {{grouped::set_item_name, "set_item"}, {grouped::get_item_name, "get_item"}});
}

}  // namespace vardex::join
