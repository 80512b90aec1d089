// Prints the program's dispatcher table as one JSON array: every command
// name in table order with the argument keys its registered body reads, or
// null when no body is registered yet. The front-end's unit tests hold the
// command tables against it.

#include <cstdio>
#include <string>

#include "dovar/commands/command_table.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/shell/app_main.hpp"

int main() {
    dovar::commands::Dispatcher dispatcher;
    if (!dovar::shell::register_program_commands(dispatcher)) {
        std::fputs("frontend_command_list: the program's commands did not register\n", stderr);
        return 1;
    }
    std::string out;
    dovar::json::Writer w(out);
    w.begin_array();
    for (const auto& info : dovar::commands::command_table()) {
        w.begin_object();
        w.key("name");
        w.string(info.name);
        w.key("args");
        if (dispatcher.registered_kind(info.name)) {
            w.begin_array();
            for (const auto& arg : dispatcher.registered_args(info.name)) w.string(arg.key);
            w.end_array();
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    std::puts(out.c_str());
    return 0;
}
