import numpy as np
import pytest
import torch

from tavrel_morlan.data.transforms import LineInst, Letterbox, Sample
from tavrel_morlan.infer.postprocess import postprocess
from tavrel_morlan.labelspace import LabelSpace

LS = LabelSpace([{"id": 1, "name": "road", "n_points": 4}, {"id": 2, "name": "pole", "n_points": 2}])


def _outputs(logits, points):
    return {"pred_logits": torch.tensor(logits, dtype=torch.float32),
            "pred_points": torch.tensor(points, dtype=torch.float32)}


def _line(x0, y0, x1, y1, p=4):
    return [[x0 + (x1 - x0) * k / (p - 1), y0 + (y1 - y0) * k / (p - 1)] for k in range(p)]


def test_best_class_threshold_order_and_vertex_slots():
    logits = [[[3.0, -1.0], [-4.0, 2.0], [-5.0, -5.0], [0.5, 0.0]]]
    points = [[_line(0, 0, 1, 0), _line(0, 0.5, 0.5, 0.5), _line(0, 1, 1, 1), _line(0.2, 0.2, 0.2, 0.9)]]
    (recs,) = postprocess(_outputs(logits, points), LS, (200, 100), score_thresh=0.5, max_det=10)
    assert [r["category_id"] for r in recs] == [1, 2, 1]
    assert [r["score"] for r in recs] == pytest.approx([torch.sigmoid(torch.tensor(v)).item() for v in (3.0, 2.0, 0.5)])
    assert recs[0]["points"].shape == (4, 2) and recs[0]["points"].dtype == np.float64
    np.testing.assert_allclose(recs[0]["points"][-1], [200.0, 0.0])
    assert recs[1]["points"].shape == (2, 2)  # a pole keeps its 2 slots
    np.testing.assert_allclose(recs[1]["points"], [[0, 50], [100 / 3, 50]], rtol=1e-6)  # first 2 of 4 slots
    assert set(recs[0]) == {"points", "category_id", "score"}


def test_max_det_chamfer_nms_and_one_list_per_image():
    base = _line(0.1, 0.5, 0.9, 0.5)
    near = _line(0.1, 0.52, 0.9, 0.52)
    far = _line(0.1, 0.1, 0.9, 0.1)
    logits = [[[4.0, -9], [3.0, -9], [2.0, -9]], [[-9, -9], [-9, -9], [-9, -9]]]
    points = [[base, near, far], [base, near, far]]
    out = postprocess(_outputs(logits, points), LS, (100, 100), score_thresh=0.3, max_det=10, nms_chamfer_px=5.0)
    assert len(out) == 2 and out[1] == []
    assert [r["score"] for r in out[0]] == pytest.approx([torch.sigmoid(torch.tensor(v)).item() for v in (4.0, 2.0)])
    no_nms = postprocess(_outputs(logits, points), LS, (100, 100), score_thresh=0.3, max_det=2, nms_chamfer_px=0.0)
    assert len(no_nms[0]) == 2 and no_nms[0][1]["score"] == pytest.approx(torch.sigmoid(torch.tensor(3.0)).item())


def test_letterbox_mapping_brings_canvas_points_back_to_the_image():
    image = np.zeros((300, 600, 3), np.uint8)
    image[150, :] = 255
    boxed = Letterbox((320, 320), 114)(Sample(image=image, lines=[LineInst([[0, 0], [600, 300]], 1)]), None)
    assert boxed.image.shape == (320, 320, 3) and (boxed.width, boxed.height) == (320, 320)
    assert (boxed.image[0, 0] == 114).all()  # the band above the image is padding
    np.testing.assert_allclose(boxed.lines[0].points, [[0, 80], [320, 240]])
    logits = [[[5.0, -9]]]
    points = [[[[0, 0.25], [1 / 3, 0.25], [2 / 3, 0.75], [1, 0.75]]]]
    (recs,) = postprocess(_outputs(logits, points), LS, (320, 320), to_image_px=[boxed.M_src], score_thresh=0.5,
                          max_det=5)
    np.testing.assert_allclose(recs[0]["points"][[0, -1]], [[0, 0], [600, 300]], atol=1e-9)


@pytest.mark.parametrize("shape", [(0, 10, 3), (10, 0, 3)])
def test_letterbox_refuses_an_image_without_pixels(shape):
    with pytest.raises(ValueError, match="no pixels"):
        Letterbox((64, 64))(Sample(image=np.zeros(shape, np.uint8)), None)


def test_mismatched_outputs_are_refused():
    with pytest.raises(ValueError, match="disagree"):
        postprocess({"pred_logits": torch.zeros(1, 3, 2), "pred_points": torch.zeros(1, 4, 4, 2)}, LS, (8, 8))
