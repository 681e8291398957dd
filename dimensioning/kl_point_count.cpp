/*
 * Defines the single mutex behind the header's extern declaration for every user.
 */
#include "dimensioning/kl_point_count.h"

boost::mutex mtx_;
