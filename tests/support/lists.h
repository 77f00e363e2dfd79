// Programs register the list back ends at the start of main; a test program calls this
// (any number of times) before it creates lists.
#pragma once

#include <mutex>

#include "foundation/avl/avl-tarnel.h"
#include "foundation/list.h"

namespace kuvtest {

inline void register_list_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
    });
}

}  // namespace kuvtest
