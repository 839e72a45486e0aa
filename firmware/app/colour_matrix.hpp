// The sensor's colour matrix: rows give X, Y, Z from the averaged red, green and blue counts.
// The clear channel takes no part in it.
#pragma once

struct MatrixRow {
  double red, green, blue;
};
inline constexpr MatrixRow kToX = {-0.14282, 1.54924, -0.95641};
inline constexpr MatrixRow kToY = {-0.32466, 1.57837, -0.73191};
inline constexpr MatrixRow kToZ = {-0.68202, 0.77073, 0.56332};
