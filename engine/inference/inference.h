// inference.h: compilation and inference, for the rest of the engine: the
// junction forest and its construction (forest/forest.h), evidence and
// propagation (propagation/propagation.h), and what reads the propagated
// forest (analysis/analysis.h). Each folder's header says what the folder
// may use; code inside a folder includes its own folder's header.
#ifndef BX_INFERENCE_INFERENCE_H
#define BX_INFERENCE_INFERENCE_H

#include "inference/analysis/analysis.h"

#endif  // BX_INFERENCE_INFERENCE_H
