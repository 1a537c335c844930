// The generated telemetry messages (mvk::event::telemetry); include this, not the generated header,
// so that the export macro on the generated classes is defined first.
#pragma once

#include <mvkfl/export.h>

#include <proto/telemetry.pb.h>
