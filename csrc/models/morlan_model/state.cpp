/*
 * Creates the one shared State on first use and ties its entries to the Python classes and the
 * function the network calls; bind has to run at module load, before a model is built.
 */
#include "models/morlan_model/state.h"

namespace tavrel::morlan {

State& state() {
  static State* s = new State();
  return *s;
}

void State::bind(py::module_ m) {
  normalizer.bind(m, "tavrel_morlan.models.backbone", "ImageNormalizer");
  backbone.bind(m, "tavrel_morlan.models.backbone", "TimmBackbone");
  neck.bind(m, "tavrel_morlan.models.neck", "LightFPN");
  position.bind(m, "tavrel_morlan.models.position", "SinePositionEmbedding2D");
  coarse.bind(m, "tavrel_morlan.models.decoder", "CoarseContextEncoder");
  decoder.bind(m, "tavrel_morlan.models.decoder", "MorlanDecoder");
  class_head.bind(m, "tavrel_morlan.models.heads", "ClassHead");
  heatmap_head.bind(m, "tavrel_morlan.models.heads", "LineHeatmapHead");
  query_embed.bind(m, "tavrel_morlan.models.queries", "HierarchicalQueryEmbed");
  dn_generator.bind(m, "tavrel_morlan.models.denoising", "DNQueryGenerator");
  // Fetched in forward, not in init, so a replacement also affects models already built.
  dn_mask.bind(m, "tavrel_morlan.models.denoising", "build_dn_attn_mask");
}

}  // namespace tavrel::morlan
