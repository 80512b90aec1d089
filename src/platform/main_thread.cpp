#include "dovar/platform/main_thread.hpp"

#include "dovar/platform/shell.hpp"

namespace dovar::platform {

MainThreadDispatch main_thread_dispatch(Shell& shell) {
    Shell* s = &shell;
    return MainThreadDispatch{
        [s] { return s->on_main_thread(); },
        [s](std::move_only_function<void()> fn) { return s->post_to_main(std::move(fn)); },
    };
}

}  // namespace dovar::platform
