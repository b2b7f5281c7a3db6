// engine_module.h - the engine module loaded at run time the way the
// library loads it, for the tests that call its exports directly.
#ifndef QNT_TESTS_SUPPORT_ENGINE_MODULE_H
#define QNT_TESTS_SUPPORT_ENGINE_MODULE_H

#include <string>

#include "qnt/engine.h"
#include "platform/module.h"

namespace qnt::test {

// EngineModule holds the loaded engine and the calls every engine test
// uses; a test's own struct derives from it and looks up the rest.
struct EngineModule {
    qnt::Module module;
    Crypt_InitEnvironment_fn init = nullptr;
    Crypt_ClearEnvironment_fn clear = nullptr;
    Crypt_Int2Char_fn int2char = nullptr;

    // LoadModule points the module path at the build's modules, loads the
    // engine and looks up init, clear and int2char (null when missing).
    // Returns why the engine could not be loaded, or an empty text.
    std::string LoadModule();
};

}  // namespace qnt::test

#endif
