// Record of the privilege centre: five signed-backend access records.
#pragma once

#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

class PrivilegeCenterConfig : public DefaultValue {
  CONFIG_RECORD(PrivilegeCenterConfig)
  DMC PapyraBillingConfig;
  DMC SaaSBillingConfig;
  DMC PersonalAIBillingConfig;
  DMC VASConfig;
  DMC PlusConfig;

  static constexpr std::string_view kTypeName = "configs.PrivilegeCenterConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("PapyraBillingConfig", "papyra_billing_config"), s.PapyraBillingConfig);
    v(F("SaaSBillingConfig", "saas_sbilling_config"), s.SaaSBillingConfig);
    v(F("PersonalAIBillingConfig", "personal_ai_billing_config"), s.PersonalAIBillingConfig);
    v(F("VASConfig", "vas_config"), s.VASConfig);
    v(F("PlusConfig", "plus_config"), s.PlusConfig);
  }
};

}  // namespace rer_over::configcenter::configs
