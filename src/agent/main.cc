// Entry of qv-es-query.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/identity.h"
#include "agent/main_guard.h"
#include "agent/option_setup.h"
#include "agent/options.h"
#include "agent/queues.h"
#include "agent/run_sequence.h"
#include "agent/settings.h"
#include "es/es_connection_state.h"
#include "es/es_decoder.h"
#include "log/log.h"
#include "report/report_command.h"
#include "runtime/signals.h"
#include "tls/tls_handler.h"

namespace {

void configInit() {
  qv::config::Config& cfg = qv::agent::ProgramConfig();
  qv::agent::SetIdentity(cfg);
  qv::agent::ConfigInit(cfg, qv::agent::ProgramOptions(), qv::agent::ProgramSettings());
}

}  // namespace

int main(int argc, char** argv) {
  // `qv-es-query report ...` reads captures offline and starts none of the agent's machinery.
  if (argc > 1 && std::strcmp(argv[1], "report") == 0) {
    const int status = qv::report::RunReport(std::vector<std::string>(argv + 2, argv + argc));
    qv::log::ExitProcess(status);
  }
  // Before any thread exists, so that every thread inherits the mask and only the signal task takes them.
  qv::runtime::BlockStandardSignals();
  qv::agent::CatchPanic([] {
    configInit();
    const qv::agent::Options& o = qv::agent::ProgramOptions();
    auto tls = std::make_shared<qv::tls::TlsSettings>();
    tls->keyLog = qv::agent::ProgramSettings().tlsKeyLog;
    // With a key log the line would say what the user already did; its counters tell the rest.
    if (!tls->keyLog) tls->notice = std::make_shared<qv::tls::TlsNotice>();
    qv::agent::RunSnifferAgent(
        qv::tls::NewTlsHandlerFactory(
            o.es_decode ? qv::es::NewEsDecodingHandlerFactory(qv::agent::QueryEvents(), o.es_body_head_size,
                                                              o.max_important_sample_length)
                        : qv::es::NewEsHandlerFactory(qv::agent::QueryEvents()),
            std::move(tls)),
        qv::agent::ProgramOptions(), qv::agent::ProgramSettings());
  });
  // Tasks that outlive the run sequence (the watchdog, the worker pool) may still touch program-wide
  // state, so the process ends here without running static destructors.
  qv::log::ExitProcess(0);
}
