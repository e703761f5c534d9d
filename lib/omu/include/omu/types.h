// Basic scalar types shared by every interface of the suite: the truth type
// and the result code. Object types are declared in their own headers.
#pragma once

#include <cstddef>
#include <cstdint>

// The truth type of every interface: 0 false, 1 true.
typedef int omu_boolean_t;
inline constexpr omu_boolean_t omu_boolean_false = 0;
inline constexpr omu_boolean_t omu_boolean_true = 1;
#define OMU_FALSE 0
#define OMU_TRUE 1

// Fixed-width integers under the suite's own names.
typedef uint8_t omu_uint8_t;
typedef uint16_t omu_uint16_t;
typedef uint32_t omu_uint32_t;
typedef uint64_t omu_uint64_t;
typedef int8_t omu_int8_t;
typedef int16_t omu_int16_t;
typedef int32_t omu_int32_t;
typedef int64_t omu_int64_t;

// 32-bit result code: 0 is success, the upper 16 bits are the class.
typedef uint32_t omu_result_t;

// Untyped event-action argument and thread argument.
typedef void *omu_threadarg_t;
typedef void *omu_threadresult_t;

#define OMU_UNUSED(x) ((void)(x))
