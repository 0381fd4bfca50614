#!/usr/bin/python3
"""Writes tiny ONNX models with the face models' names, input and output: uint8 "input" ->
"output". Each output is the first bytes of the flattened input cast to the output type and
reshaped, so a test sees which bytes reached the model.

usage: make_onnx_models.py <folder>

<folder>/<set>/<file> for these sets:
  models     yolov5sprepost.onnx  uint8 [640, 640, 3] -> float [2, 16]
             mobilefacenet_pre.onnx  uint8 [112, 112, 3] -> float [1, 128]
  empty      yolov5sprepost.onnx  -> float [0, 16]
  three      yolov5sprepost.onnx  -> float [3, 16]
  bytes      yolov5sprepost.onnx  -> uint8 [1, 16]
  flat       yolov5sprepost.onnx  -> float [16]
"""
import os
import sys

from onnx import TensorProto, checker, helper, save

DETECTOR = "yolov5sprepost.onnx"
EMBEDDER = "mobilefacenet_pre.onnx"


def make(path, in_shape, out_shape, out_type=TensorProto.FLOAT):
    count = 1
    for d in out_shape:
        count *= d
    inits = [
        helper.make_tensor("flat_shape", TensorProto.INT64, [1], [-1]),
        helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [count]),
        helper.make_tensor("out_shape", TensorProto.INT64, [len(out_shape)], out_shape),
    ]
    nodes = [
        helper.make_node("Cast", ["input"], ["cast"], to=out_type),
        helper.make_node("Reshape", ["cast", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "starts", "ends"], ["head"]),
        helper.make_node("Reshape", ["head", "out_shape"], ["output"], allowzero=1),
    ]
    graph = helper.make_graph(
        nodes, "tiny",
        [helper.make_tensor_value_info("input", TensorProto.UINT8, in_shape)],
        [helper.make_tensor_value_info("output", out_type, out_shape)],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    save(model, path)


def main():
    root = sys.argv[1]
    face = [640, 640, 3]
    make(os.path.join(root, "models", DETECTOR), face, [2, 16])
    make(os.path.join(root, "models", EMBEDDER), [112, 112, 3], [1, 128])
    make(os.path.join(root, "empty", DETECTOR), face, [0, 16])
    make(os.path.join(root, "three", DETECTOR), face, [3, 16])
    make(os.path.join(root, "bytes", DETECTOR), face, [1, 16], TensorProto.UINT8)
    make(os.path.join(root, "flat", DETECTOR), face, [16])


if __name__ == "__main__":
    main()
