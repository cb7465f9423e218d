// Records and enumerations that travel in the VT service's requests and events.
#pragma once

#include <cstddef>
#include <cstdint>

namespace android {

// One camera capability entry. Arrays of it go to the service as one raw block,
// record after record, so the layout is fixed: six int32 fields, no padding.
struct sensor_info_vilte {
    int32_t id;
    int32_t max_width;
    int32_t max_height;
    int32_t degree;
    int32_t facing;
    int32_t hal;
};

static_assert(sizeof(sensor_info_vilte) == 24, "sensor_info_vilte must be 24 bytes");
static_assert(offsetof(sensor_info_vilte, id) == 0, "sensor_info_vilte layout");
static_assert(offsetof(sensor_info_vilte, max_width) == 4, "sensor_info_vilte layout");
static_assert(offsetof(sensor_info_vilte, max_height) == 8, "sensor_info_vilte layout");
static_assert(offsetof(sensor_info_vilte, degree) == 12, "sensor_info_vilte layout");
static_assert(offsetof(sensor_info_vilte, facing) == 16, "sensor_info_vilte layout");
static_assert(offsetof(sensor_info_vilte, hal) == 20, "sensor_info_vilte layout");

}  // namespace android

namespace VTService {

// Values chosen by the Java caller and read by the service; the library passes them through
// as int32 and names none of them. The fixed underlying type makes every int32 a valid value.
enum VT_SRV_UI_MODE : int32_t {};
enum VT_SRV_SNAPSHOT_TYPE : int32_t {};
enum VT_SRV_RECORD_TYPE : int32_t {};

enum : int32_t {
    // Set in the id of a surface request when a surface's producer follows the id.
    VT_SRV_SURFACE_PRESENT = 0x100,
};

enum : int32_t {
    // Event sent to the client (call id -1) when the service's process has died.
    VT_SRV_MSG_SERVICE_DIED = 8002,
};

}  // namespace VTService
