// Hands the runtime's discovery context to the discovery supervisor.
#include "application/runtime.hpp"
#include "discovery/discovery.hpp"

namespace kelm::application {

DiscoveryRunner discovery_runner(discovery::Options options) {
  return [options = std::move(options)](DiscoveryContext context) {
    return discovery::run(std::move(context.identity), std::move(context.events), std::move(context.changed),
                          std::move(context.refresh), std::move(context.token), context.port, options);
  };
}

}  // namespace kelm::application
