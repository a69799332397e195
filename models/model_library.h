#pragma once
// The getters of the model library ZembrixModels.so. Each sets *size to the
// length of a TorchScript archive and returns its first byte. The bytes
// belong to the library and stay valid while it is loaded; never free them.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

const void* cv_get_model_AAA(uint64_t* size);
const void* cv_get_model_BBB(uint64_t* size);
const void* cv_get_model_CCC(uint64_t* size);
const void* cv_get_model_DDD(uint64_t* size);
const void* cv_get_model_AA(uint64_t* size);
const void* cv_get_model_BB(uint64_t* size);
const void* cv_get_model_CC(uint64_t* size);
const void* cv_get_model_DD(uint64_t* size);
const void* cv_get_model_2x(uint64_t* size);
const void* cv_get_model_4x(uint64_t* size);

#ifdef __cplusplus
}
#endif
