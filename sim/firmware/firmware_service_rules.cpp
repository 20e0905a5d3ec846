// What firmware enforces on every service call: services belong to the boot processor, each
// service may be called only up to its TPL limit, only runtime services remain once
// ExitBootServices has succeeded, and the code ExitBootServices runs may not use the memory
// allocation services. A call that breaks a rule is a driver fault, reported once per
// message; the service then runs as usual, so the rest of the boot still shows.
#include <string_view>
#include <unordered_map>

#include "sim/firmware/firmware_internal.h"
#include "sim/report/names.h"

namespace sim {

namespace {

enum class Bound { AtMost, Below, Exactly };

struct TplLimit {
  const char *Service;
  Bound Rule;
  EFI_TPL Tpl;
};

// Boot services, grouped and limited as the UEFI table of TPL restrictions gives them.
constexpr TplLimit kBootServiceLimits[] = {
    // Task priority services.
    {"RaiseTPL", Bound::AtMost, TPL_HIGH_LEVEL},
    {"RestoreTPL", Bound::AtMost, TPL_HIGH_LEVEL},
    // Memory allocation services.
    {"AllocatePages", Bound::AtMost, TPL_NOTIFY},
    {"FreePages", Bound::AtMost, TPL_NOTIFY},
    {"GetMemoryMap", Bound::AtMost, TPL_NOTIFY},
    {"AllocatePool", Bound::AtMost, TPL_NOTIFY},
    {"FreePool", Bound::AtMost, TPL_NOTIFY},
    // Event and timer services.
    {"CreateEvent", Bound::AtMost, TPL_NOTIFY},
    {"CreateEventEx", Bound::AtMost, TPL_NOTIFY},
    {"CloseEvent", Bound::AtMost, TPL_NOTIFY},
    {"SignalEvent", Bound::AtMost, TPL_HIGH_LEVEL},
    {"WaitForEvent", Bound::Exactly, TPL_APPLICATION},
    {"CheckEvent", Bound::Below, TPL_HIGH_LEVEL},
    {"SetTimer", Bound::Below, TPL_HIGH_LEVEL},
    // Protocol handler services.
    {"InstallProtocolInterface", Bound::AtMost, TPL_NOTIFY},
    {"ReinstallProtocolInterface", Bound::AtMost, TPL_NOTIFY},
    {"UninstallProtocolInterface", Bound::AtMost, TPL_NOTIFY},
    {"HandleProtocol", Bound::AtMost, TPL_NOTIFY},
    {"RegisterProtocolNotify", Bound::AtMost, TPL_NOTIFY},
    {"LocateHandle", Bound::AtMost, TPL_NOTIFY},
    {"LocateDevicePath", Bound::AtMost, TPL_NOTIFY},
    {"OpenProtocol", Bound::AtMost, TPL_NOTIFY},
    {"CloseProtocol", Bound::AtMost, TPL_NOTIFY},
    {"OpenProtocolInformation", Bound::AtMost, TPL_NOTIFY},
    {"ProtocolsPerHandle", Bound::AtMost, TPL_NOTIFY},
    {"LocateHandleBuffer", Bound::AtMost, TPL_NOTIFY},
    {"LocateProtocol", Bound::AtMost, TPL_NOTIFY},
    {"InstallMultipleProtocolInterfaces", Bound::AtMost, TPL_NOTIFY},
    {"UninstallMultipleProtocolInterfaces", Bound::AtMost, TPL_NOTIFY},
    {"ConnectController", Bound::AtMost, TPL_CALLBACK},
    {"DisconnectController", Bound::AtMost, TPL_CALLBACK},
    // Image services.
    {"LoadImage", Bound::AtMost, TPL_CALLBACK},
    {"StartImage", Bound::AtMost, TPL_CALLBACK},
    {"UnloadImage", Bound::AtMost, TPL_CALLBACK},
    {"Exit", Bound::AtMost, TPL_CALLBACK},
    {"ExitBootServices", Bound::Exactly, TPL_APPLICATION},
    // Miscellaneous services.
    {"InstallConfigurationTable", Bound::AtMost, TPL_NOTIFY},
    {"SetWatchdogTimer", Bound::AtMost, TPL_CALLBACK},
    {"Stall", Bound::AtMost, TPL_HIGH_LEVEL},
    {"CopyMem", Bound::AtMost, TPL_HIGH_LEVEL},
    {"SetMem", Bound::AtMost, TPL_HIGH_LEVEL},
    {"GetNextMonotonicCount", Bound::AtMost, TPL_HIGH_LEVEL},
    {"CalculateCrc32", Bound::AtMost, TPL_HIGH_LEVEL},
};

// Runtime services: the only ones left once boot services have ended.
constexpr TplLimit kRuntimeServiceLimits[] = {
    // Variable services.
    {"GetVariable", Bound::AtMost, TPL_CALLBACK},
    {"GetNextVariableName", Bound::AtMost, TPL_CALLBACK},
    {"SetVariable", Bound::AtMost, TPL_CALLBACK},
    {"QueryVariableInfo", Bound::AtMost, TPL_CALLBACK},
    // Time services.
    {"GetTime", Bound::AtMost, TPL_CALLBACK},
    {"SetTime", Bound::AtMost, TPL_CALLBACK},
    {"GetWakeupTime", Bound::AtMost, TPL_CALLBACK},
    {"SetWakeupTime", Bound::AtMost, TPL_CALLBACK},
    // Virtual memory services.
    {"SetVirtualAddressMap", Bound::AtMost, TPL_NOTIFY},
    {"ConvertPointer", Bound::AtMost, TPL_NOTIFY},
    // Miscellaneous runtime services.
    {"GetNextHighMonotonicCount", Bound::AtMost, TPL_HIGH_LEVEL},
    {"ResetSystem", Bound::AtMost, TPL_HIGH_LEVEL},
    {"UpdateCapsule", Bound::AtMost, TPL_CALLBACK},
    {"QueryCapsuleCapabilities", Bound::AtMost, TPL_CALLBACK},
};

struct Rule {
  const TplLimit *Limit;
  bool Runtime;
};

// DXE services and protocol members carry no TPL limit of their own and are boot-time only.
const Rule *FindRule(std::string_view service) {
  static const std::unordered_map<std::string_view, Rule> rules = [] {
    std::unordered_map<std::string_view, Rule> map;
    for (const TplLimit &limit : kBootServiceLimits)
      map.emplace(limit.Service, Rule{&limit, false});
    for (const TplLimit &limit : kRuntimeServiceLimits)
      map.emplace(limit.Service, Rule{&limit, true});
    return map;
  }();
  auto it = rules.find(service);
  return it == rules.end() ? nullptr : &it->second;
}

bool Allows(const TplLimit &limit, EFI_TPL tpl) {
  switch (limit.Rule) {
    case Bound::AtMost:
      return tpl <= limit.Tpl;
    case Bound::Below:
      return tpl < limit.Tpl;
    case Bound::Exactly:
      return tpl == limit.Tpl;
  }
  return false;
}

std::string AllowedText(const TplLimit &limit) {
  const std::string tpl = report::TplName(limit.Tpl);
  switch (limit.Rule) {
    case Bound::AtMost:
      return "allowed up to " + tpl;
    case Bound::Below:
      return "allowed below " + tpl;
    case Bound::Exactly:
      return "allowed only at " + tpl;
  }
  return "";
}

// The memory allocation services: they change the memory map, so firmware forbids them to
// the code it runs inside ExitBootServices (exit-boot-services notify functions and the
// status-code listeners reached from there).
constexpr std::string_view kMemoryMapServices[] = {"AllocatePages", "FreePages", "AllocatePool",
                                                   "FreePool"};

bool ChangesMemoryMap(std::string_view service) {
  for (std::string_view s : kMemoryMapServices)
    if (s == service) return true;
  return false;
}

}  // namespace

void Firmware::CheckServiceCall(const char *service) {
  CheckBootProcessor(service);
  const Rule *rule = FindRule(service);
  if (boot_services_end_.Ended && (rule == nullptr || !rule->Runtime)) {
    ServiceFault(std::string(service) + " called after ExitBootServices, in phase '" + phase_ +
                 "': boot services are gone");
    return;
  }
  if (in_exit_boot_services_ && ChangesMemoryMap(service))
    ServiceFault(std::string(service) + " called by " +
                 (running_handler_ != nullptr ? SymbolName(running_handler_) : "the driver") +
                 " inside ExitBootServices, in phase '" + phase_ +
                 "': the memory allocation services change the memory map, which firmware "
                 "forbids to the code it runs there");
  if (rule != nullptr && !Allows(*rule->Limit, tpl_))
    ServiceFault(std::string(service) + " called at " + report::TplName(tpl_) + " (" +
                 AllowedText(*rule->Limit) + "), in phase '" + phase_ + "'");
}

void Firmware::ServiceFault(std::string message) {
  if (service_faults_.insert(message).second) machine_.Fault(std::move(message));
}

}  // namespace sim
