#pragma once
// Everything the tests, fuzz targets and benchmarks reach inside the library.

#include "codec/ds2_qp.hpp"
#include "codec/ds2_sp.hpp"
#include "codec/dss_sp.hpp"
#include "codec/frame_batch.hpp"
#include "codec/grundig_sp.hpp"
#include "codec/shared.hpp"
#include "crypto/ds2_encrypted.hpp"
#include "demux/blocks.hpp"
#include "demux/ds2.hpp"
#include "demux/dss.hpp"
#include "demux/grundig.hpp"
#include "entry.hpp"
#include "streaming.hpp"
#include "tables/ds2_qp.hpp"
#include "tables/ds2_sp.hpp"
#include "tables/dss_sp.hpp"
