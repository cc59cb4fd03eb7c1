// The operations of the model and credit records, generated from their field tables; compiled apart
// from records.cpp because each of the two units instantiates every reader for its records.
#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/llm.h"

namespace rer_over::configcenter::configs {

CONFIG_RECORD_IMPL(LLMConfig)
CONFIG_RECORD_IMPL(CreditConfig)
CONFIG_RECORD_IMPL(CreditConfigReg)

}  // namespace rer_over::configcenter::configs
