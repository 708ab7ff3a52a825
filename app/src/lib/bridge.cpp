/*
 * Connects the window shell's commands to the command table. process_mp4 arguments are read on the
 * calling thread and the job is registered as accepted at once. The job then goes to a GLib thread
 * pool, whose worker runs process_mp4 and resolves or rejects the page's responder. Every other
 * command runs and answers immediately. All jobs share one progress sink, which sends each report
 * as a progress-update event.
 */
#include "bridge.h"

#include <glib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "commands.h"
#include "progress_event.h"

namespace kelm::bridge {
namespace {

struct JobCall {
    JobRequest request;
    AcceptedJob accepted;  // registered when the page asked, before a worker is free
    shell::Responder responder;
};

struct WorkerContext {
    std::shared_ptr<ProgressSink> sink;
};

std::string json_string(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One process_mp4 call, start to end, on a worker of the pool.
void run_job(gpointer data, gpointer user_data) {
    // Takes ownership of the JobCall pushed by the handler; it is freed when the job ends.
    std::unique_ptr<JobCall> call(static_cast<JobCall*>(data));
    const auto& context = *static_cast<const WorkerContext*>(user_data);
    Result<std::string> playlist =
        process_mp4(call->request, context.sink, std::move(call->accepted));
    if (playlist.ok()) {
        // The playlist text reaches the page encoded as a JSON string.
        call->responder.resolve(json_string(playlist.value()));
    } else {
        call->responder.reject(playlist.error());
    }
}

}  // namespace

Status ShellProgressSink::send_progress(const std::string& task_id, ProgressStage stage, double progress) {
    return shell_.emit("progress-update", to_json(make_progress_event(task_id, stage, progress)));
}

Result<shell::CommandHandler> make_command_handler(shell::Shell& shell) {
    // Lives as long as the process: jobs may still run when the window closes.
    auto* context = new WorkerContext{std::make_shared<ShellProgressSink>(shell)};
    GError* error = nullptr;
    // Up to one thread per logical processor. FALSE means the pool does not keep threads of its
    // own. Further jobs wait in the pool's queue.
    GThreadPool* pool = g_thread_pool_new(run_job, context, static_cast<gint>(g_get_num_processors()), FALSE, &error);
    if (pool == nullptr) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        delete context;
        return fail("cannot create the worker pool: " + text);
    }

    return shell::CommandHandler(
        [pool](const std::string& name, const std::string& args_json, shell::Responder responder) {
            const std::optional<Command> command = find_command(name);
            if (!command) return responder.reject(command_not_found(name));
            if (runs_on_worker(*command)) {
                Result<JobRequest> request = read_process_mp4_args(parse_args(args_json));
                if (!request.ok()) return responder.reject(request.error());
                const std::string task_id = request.value().task_id;
                // AcceptedJob is created here, so the task is registered while it still waits for
                // a worker.
                auto* call = new JobCall{std::move(request).value(), AcceptedJob(task_id), responder};
                GError* push_error = nullptr;
                if (!g_thread_pool_push(pool, call, &push_error)) {
                    std::string text = push_error != nullptr ? push_error->message : "unknown error";
                    g_clear_error(&push_error);
                    // The pool did not take the call, so the call is freed here and the page is
                    // told the job did not start.
                    delete call;
                    responder.reject("cannot start the job: " + text);
                }
                return;
            }
            // Other commands get the same argument object; missing keys are reported by
            // run_immediate.
            Result<std::string> answer = run_immediate(*command, parse_args(args_json));
            if (answer.ok()) {
                responder.resolve(answer.value());
            } else {
                responder.reject(answer.error());
            }
        });
}

}  // namespace kelm::bridge
