// Cell parameters. Each named quantity is rounded to float as it is formed; the argument of
// every square root, arc cosine, cosine and sine is formed in double without rounding.
#include "engine/cellpar.hpp"

#include <cmath>

namespace engine {

namespace {

constexpr float deg = 57.29578f;     // degrees per radian
constexpr float rad = 0.017453292f;  // radians per degree

float fcos(float angle) { return float(std::cos(double(angle) * double(rad))); }
float fsin(float angle) { return float(std::sin(double(angle) * double(rad))); }
float degrees(double cosine) { return float(double(float(std::acos(cosine))) * double(deg)); }

// (a·b·c)·√R with R = ((1 − cos²α) − cos²β) − cos²γ + ((2cos α)·cos β)·cos γ.
float volume(float a, float b, float c, float ca, float cb, float cg) {
  float abc = float(double(a) * double(b) * double(c));
  float r = float(1.0 - double(ca) * double(ca));
  r = float(double(r) - double(cb) * double(cb));
  r = float(double(r) - double(cg) * double(cg));
  float t = float(2.0 * double(ca));
  t = float(double(t) * double(cb));
  float root = float(std::sqrt(double(r) + double(t) * double(cg)));
  return float(double(abc) * double(root));
}

// Angle of the other lattice from the cosines and sines of this one.
float other_angle(float c1, float c2, float c0, float s1, float s2) {
  float p = float(double(c1) * double(c2));
  float num = float(double(p) - double(c0));
  return degrees(double(num) / (double(s1) * double(s2)));
}

}  // namespace

void cellpar(const io::mat3f& g, cellset& recip, cellset& own) {
  float a = float(std::sqrt(double(g[0][0])));
  float b = float(std::sqrt(double(g[1][1])));
  float c = float(std::sqrt(double(g[2][2])));
  float al = degrees(double(g[1][2]) / (double(b) * double(c)));
  float be = degrees(double(g[0][2]) / (double(a) * double(c)));
  float ga = degrees(double(g[0][1]) / (double(a) * double(b)));
  float ca = fcos(al), cb = fcos(be), cg = fcos(ga);
  float sa = fsin(al), sb = fsin(be), sg = fsin(ga);
  float v = volume(a, b, c, ca, cb, cg);

  float bc = float(double(b) * double(c));
  float ac = float(double(a) * double(c));
  float ab = float(double(a) * double(b));
  float ar = float(double(bc) * double(sa) / double(v));
  float br = float(double(ac) * double(sb) / double(v));
  float cr = float(double(ab) * double(sg) / double(v));
  float alr = other_angle(cb, cg, ca, sb, sg);
  float ber = other_angle(ca, cg, cb, sa, sg);
  float gar = other_angle(ca, cb, cg, sa, sb);
  float vr = volume(ar, br, cr, fcos(alr), fcos(ber), fcos(gar));

  const float r[7] = {ar, br, cr, alr, ber, gar, vr};
  const float o[7] = {a, b, c, al, be, ga, v};
  for (int k = 0; k < 7; ++k) {
    recip[k] = r[k];
    own[k] = o[k];
  }
}

}  // namespace engine
