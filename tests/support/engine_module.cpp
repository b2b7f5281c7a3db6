// engine_module.cpp - the engine module for the engine tests (see
// engine_module.h).
#include "support/engine_module.h"

#include "support/test_ca.h"

namespace qnt::test {

std::string EngineModule::LoadModule() {
    UseBuiltModules();
    if (!module.Load("RA_Dedav.dll")) return module.error();
    init = module.Symbol<Crypt_InitEnvironment_fn>("Crypt_InitEnvironment");
    clear = module.Symbol<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    int2char = module.Symbol<Crypt_Int2Char_fn>("Crypt_Int2Char");
    return std::string();
}

}  // namespace qnt::test
