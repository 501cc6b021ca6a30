#pragma once

// The stdio plugin bridge: serves a channel plugin process's standard streams as an ACP
// connection (the program on the agent side) for the life of one process generation, with the
// output forwarder that turns the instance's channel output into qb/ notifications.

#include <memory>

#include "core/channels/ingress_event.h"
#include "core/channels/launch_spec.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/process/supervisor/types.h"

namespace qb::channels::transport_stdio::bridge {

// Makes the instance's output queue and files it with the plugin host at once; the registration
// is withdrawn when the bridge is dropped. One bridge per process generation.
std::unique_ptr<process::supervisor::ChildBridge> make_stdio_plugin_bridge(
    ChannelLaunchSpec spec, IngressEventSender ingress_events,
    prompt::ingress::PromptIngressHandle ingress, PluginHost host);

}  // namespace qb::channels::transport_stdio::bridge
